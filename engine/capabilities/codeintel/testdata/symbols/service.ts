import { Db } from "./db";

export class Service {
  run(): void {
    this.db.query("x");
  }
}

interface Options {
  verbose: boolean;
}

type Id = string;

enum Level { Low, High }

export function start(options: Options): Service {
  return new Service();
}

const handler = (id: Id) => start({ verbose: true });

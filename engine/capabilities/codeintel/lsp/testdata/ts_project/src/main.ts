import { double } from "./util";

const a: number = double(2);
const b: string = double(a);
console.log(a, b);

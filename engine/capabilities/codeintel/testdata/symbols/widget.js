import { render } from "./dom.js";

export function mount(el) {
  return render(el);
}

class Widget {
  draw() {
    this.paint();
  }
}

const a = () => 1, b = () => 2;
var legacy = (x) => x * 2;
function helper() { mount(null); }

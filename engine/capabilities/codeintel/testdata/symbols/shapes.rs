use std::fmt::Display;

pub struct Wrapper<T> {
    inner: T,
}

impl<T> Display for Wrapper<T> {
    fn fmt(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
        write_inner(f)
    }
}

pub enum Shape { Circle, Square }

pub trait Area {
    fn area(&self) -> f64;
}

type Meters = f64;
const LIMIT: u32 = 10;
static GREETING: &str = "hi";

fn write_inner(f: &mut std::fmt::Formatter) -> std::fmt::Result {
    helpers::log("x");
    f.write_str("inner")
}

pub fn parse(text: &str) -> u32 {
    text.parse::<u32>().unwrap()
}

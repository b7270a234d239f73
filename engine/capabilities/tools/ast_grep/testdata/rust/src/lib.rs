pub fn first(values: &[Option<u32>]) -> u32 {
    let head = values[0].unwrap();
    let tail = values
        .last()
        .copied()
        .flatten()
        .unwrap();
    head + tail
}

<?php

interface Store {
    public function get($key);
}

class MemoryStore implements Store {
    public function get($key) {
        return lookup($key);
    }
}

function lookup($key) {
    return null;
}

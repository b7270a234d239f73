package app

import kotlin.math.max

class Counter(private var count: Int) {
    fun increment() {
        count = max(count, 0) + 1
        log("up")
    }

    companion object Factory {
        fun create(): Counter = Counter(0)
    }
}

object Registry {
    val items = mutableListOf<Counter>()
}

enum class Color { RED, GREEN }

interface Clock { fun now(): Long }

fun log(message: String) {
    println(message)
}

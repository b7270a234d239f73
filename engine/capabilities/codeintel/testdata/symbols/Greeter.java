package demo;

import java.util.List;

public class Greeter {
    public Greeter() {
        init();
    }

    public String greet(String name) {
        return format(name);
    }

    private String format(String name) {
        return new StringBuilder(name).toString();
    }

    interface Listener { void heard(); }

    enum Mood { HAPPY, SAD }
}

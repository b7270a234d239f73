/*
 * C++ fixture: a namespace holding a class, struct, enum and functions.
 */
#include <string>

namespace ui {

class Widget {
public:
    void draw();
};

struct Point { int x; int y; };

enum class Align { Left, Right };

void Widget::draw() {
    layout();
}

int layout() { return 0; }

} // namespace ui

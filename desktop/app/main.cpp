// The korvane executable: everything lives in the desktop library; this only enters it.
#include "desktop/app/app_entry.hpp"

int main(int argc, char** argv) {
    return korvane::app_entry::run(argc, argv);
}

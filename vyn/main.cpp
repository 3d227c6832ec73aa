// Program entry: every role of the executable starts here.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::puts("vyn 0.70.0");
        return 0;
    }
    std::fputs("vyn: not yet built\n", stderr);
    return 2;
}

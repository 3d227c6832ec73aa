// toml++'s compiled part, built from its installed headers with the flags its
// package gives every user of the library. Linked here instead of Debian's
// shared object, the executable maps neither it nor the libstdc++ it needs.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>

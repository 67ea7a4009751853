// Compiled into every module: the module's own record, filled by its
// constructors (init, exit, parameters) while the loader maps the file.
#include <linux/module.h>

extern "C" {
struct module __this_module = { KBUILD_MODNAME };
}

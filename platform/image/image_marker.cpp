// Marks the kernel image library, so the module loader can tell the
// image's symbols (reachable only when exported) from the platform's.
extern "C" int talun_kernel_image_marker;
int talun_kernel_image_marker = 1;

#pragma once
/* Input handlers (the stand-in keeps a registry of them; no devices). */
struct input_handler {
	const char *name;
	struct input_handler *next;
};

#ifdef __cplusplus
extern "C" {
#endif
int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
#ifdef __cplusplus
}
#endif

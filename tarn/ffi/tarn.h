/* The core's C entry points (libtarn.so). Texts are NUL-terminated UTF-8, owned by the caller and only
 * read during the call. Status codes: 0 success, 1 a text argument that is not UTF-8, 2 configuration
 * error, 3 I/O error (tarn_set_env: a text that is not UTF-8), 5 request not delivered, 6 no answer,
 * 7 unknown runtime id, 8 no configuration file to reload from. */
#ifndef TARN_FFI_TARN_H
#define TARN_FFI_TARN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs a core runtime from a configuration file until it is shut down; blocks the calling thread.
 * The third argument is ignored. multi_thread false: single-threaded; with auto_threads, one worker per
 * processor; else `threads` workers (1 to 1024). `stack_size`: bytes of each worker's stack, up to 1 GiB
 * (0: the system's default). A count or size outside these bounds, negative ones included, gives 3. */
int32_t tarn_run_with_options(uint16_t rt_id, const char* config_path, uint8_t unused, bool multi_thread,
                              bool auto_threads, int32_t threads, int32_t stack_size);

/* Runs a single-threaded core runtime from a configuration file; blocks until it ends. */
int32_t tarn_run(uint16_t rt_id, const char* config_path);

/* Runs a single-threaded core runtime from a configuration text; blocks until it ends. */
int32_t tarn_run_with_config_string(uint16_t rt_id, const char* config_text);

/* Asks a running runtime to reload its configuration file and waits for the answer. */
int32_t tarn_reload(uint16_t rt_id);

/* Asks a running runtime to reload from the given configuration text and waits for the answer. */
int32_t tarn_reload_with_config_string(uint16_t rt_id, const char* config_text);

/* Sends the shutdown signal; true when it was delivered. Does not wait for the runtime to end. */
bool tarn_shutdown(uint16_t rt_id);

/* Loads a configuration file without running it: 0, 1 or 2. */
int32_t tarn_test_config(const char* config_path);

/* Sets a process environment variable (the core's options): 0, or 3 for a text that is not UTF-8. */
int32_t tarn_set_env(const char* name, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* TARN_FFI_TARN_H */

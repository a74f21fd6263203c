/* Drives every C entry point of libtarn.so the way a host program would, and checks the status codes. */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarn.h"

static int failures = 0;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static const char* kConf =
    "[General]\nloglevel = info\ndns-server = 127.0.0.1\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n";
static const char* kConf2 =
    "[General]\nloglevel = info\ndns-server = 127.0.0.1\n[Proxy]\nDirect = direct\nReject = reject\n"
    "[Rule]\nDOMAIN-SUFFIX, blocked.test, Reject\nFINAL, Direct\n";
/* A vless line without a user name cannot be converted. */
static const char* kBroken = "[General]\ndns-server = 127.0.0.1\n[Proxy]\nV = vless, 192.0.2.1, 443\n";

struct run_args {
    uint16_t id;
    const char* text;
    int32_t result;
};

static void* run_text(void* p) {
    struct run_args* a = p;
    a->result = tarn_run_with_config_string(a->id, a->text);
    return NULL;
}

struct file_args {
    uint16_t id;
    const char* path;
    int32_t result;
};

static void* run_file(void* p) {
    struct file_args* a = p;
    a->result = tarn_run_with_options(a->id, a->path, 0, true, false, 2, 256 * 1024);
    return NULL;
}

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Waits until the runtime answers a reload with something other than "not registered". */
static int32_t reload_when_up(uint16_t id, const char* text) {
    for (int i = 0; i < 500; ++i) {
        int32_t code = tarn_reload_with_config_string(id, text);
        if (code != 7) return code;
        sleep_ms(10);
    }
    return 7;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ffi_test <temp dir>\n");
        return 2;
    }
    const char* bad_utf8 = "\xff\xfe";

    /* Environment: set before the first configuration load reads IS_ENCRYPT_CONF. */
    CHECK(tarn_set_env("IS_ENCRYPT_CONF", "false") == 0);
    CHECK(tarn_set_env(bad_utf8, "x") == 3);
    CHECK(tarn_set_env("X", bad_utf8) == 3);
    CHECK(tarn_set_env(NULL, "x") == 3);

    /* Configuration test. */
    char path[512];
    snprintf(path, sizeof path, "%s/ffi.conf", argv[1]);
    FILE* f = fopen(path, "w");
    fputs(kConf, f);
    fclose(f);
    CHECK(tarn_test_config(path) == 0);
    CHECK(tarn_test_config("/nonexistent/ffi.json") == 2);
    CHECK(tarn_test_config("/nonexistent/ffi.conf") == 2);
    CHECK(tarn_test_config(bad_utf8) == 1);
    CHECK(tarn_test_config(NULL) == 1);

    /* Nothing runs under this id. */
    CHECK(tarn_reload(99) == 7);
    CHECK(tarn_reload_with_config_string(99, kConf) == 7);
    CHECK(!tarn_shutdown(99));
    CHECK(tarn_run_with_config_string(99, bad_utf8) == 1);
    CHECK(tarn_run(99, bad_utf8) == 1);
    CHECK(tarn_reload_with_config_string(99, bad_utf8) == 1);

    /* A runtime from a text: reload with a text works, from a file there is none (8), a broken text is 2. */
    struct run_args a = {5, kConf, -1};
    pthread_t t;
    pthread_create(&t, NULL, run_text, &a);
    CHECK(reload_when_up(5, kConf2) == 0);
    CHECK(tarn_reload(5) == 8);
    CHECK(tarn_reload_with_config_string(5, kBroken) == 2);
    /* A second start under the running id is refused before anything is built. */
    CHECK(tarn_run_with_config_string(5, kConf) == 7);
    CHECK(tarn_shutdown(5));
    pthread_join(t, NULL);
    CHECK(a.result == 0);
    CHECK(!tarn_shutdown(5));
    CHECK(tarn_reload(5) == 7);

    /* Start failures carry their kind's code, and the library itself prints nothing about them: the
     * host decides what to show. */
    char err_path[512];
    snprintf(err_path, sizeof err_path, "%s/stderr", argv[1]);
    fflush(stderr);
    int saved_err = dup(2);
    FILE* err = fopen(err_path, "w+");
    dup2(fileno(err), 2);
    CHECK(tarn_run_with_config_string(6, kBroken) == 2);
    CHECK(tarn_run_with_options(6, path, 0xff, true, false, 0, 0) == 3); /* no worker threads */
    /* Negative counts and stack sizes are refused, never taken as huge numbers. */
    CHECK(tarn_run_with_options(6, path, 0, true, false, -1, 0) == 3);
    CHECK(tarn_run_with_options(6, path, 0, true, false, 2, -1) == 3);
    CHECK(tarn_run_with_options(6, path, 0, true, true, 0, -1) == 3);
    CHECK(tarn_run(6, "/nonexistent/ffi.conf") != 0);
    fflush(stderr);
    dup2(saved_err, 2);
    close(saved_err);
    fseek(err, 0, SEEK_END);
    const long err_size = ftell(err);
    fclose(err);
    CHECK(err_size == 0);

    /* A multi-threaded runtime from a file reloads from its file. */
    struct file_args b = {8, path, -1};
    pthread_create(&t, NULL, run_file, &b);
    int32_t code = 7;
    for (int i = 0; i < 500 && code == 7; ++i) {
        code = tarn_reload(8);
        if (code == 7) sleep_ms(10);
    }
    CHECK(code == 0);
    CHECK(tarn_shutdown(8));
    pthread_join(t, NULL);
    CHECK(b.result == 0);

    if (failures == 0) printf("ffi: every check passed\n");
    return failures == 0 ? 0 : 1;
}

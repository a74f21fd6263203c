/* Runs cores with the automatic TUN set-up one after another in this one process, through libtarn.so,
 * and reports OUTBOUND_INTERFACE while each runs and after it has ended.
 *
 *   outbound_interface_tool <conf file> <report file> step...
 *
 * Steps, in order: "unset" (removes the variable), "set:<hex bytes>" (sets it to those bytes, which need
 * not be UTF-8), "sh:<command>" (runs a shell command, e.g. to move the default route), "run" (starts a
 * core from the conf file, waits until it is registered, writes "during <value>", shuts it down, waits for
 * its end and writes "after <value>" and "code <status>"). A value is written with every byte outside
 * the printable ASCII range (and the backslash) as \xNN; an unset variable as "-". */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarn.h"

static const uint16_t kId = 9;

struct run_args {
    const char* path;
    int32_t result;
};

static void* run_core(void* p) {
    struct run_args* a = p;
    a->result = tarn_run(kId, a->path);
    return NULL;
}

static void report_value(FILE* out, const char* label) {
    const char* v = getenv("OUTBOUND_INTERFACE");
    fprintf(out, "%s ", label);
    if (v == NULL) {
        fputs("-", out);
    } else {
        for (const unsigned char* c = (const unsigned char*)v; *c; ++c) {
            if (*c > 0x20 && *c < 0x7f && *c != '\\') {
                fputc(*c, out);
            } else {
                fprintf(out, "\\x%02x", *c);
            }
        }
    }
    fputc('\n', out);
    fflush(out);
}

static int from_hex(const char* hex, char* out, size_t room) {
    size_t n = strlen(hex);
    if (n % 2 != 0 || n / 2 + 1 > room) return -1;
    for (size_t i = 0; i < n / 2; ++i) {
        unsigned byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return -1;
        out[i] = (char)byte;
    }
    out[n / 2] = '\0';
    return 0;
}

static int run_once(const char* path, FILE* out) {
    struct run_args a = {path, -1};
    pthread_t t;
    if (pthread_create(&t, NULL, run_core, &a) != 0) return -1;
    /* Registered once a reload reaches it (7: not yet). */
    int32_t code = 7;
    for (int i = 0; i < 3000 && code == 7; ++i) {
        code = tarn_reload(kId);
        if (code == 7) {
            struct timespec ts = {0, 10 * 1000000L};
            nanosleep(&ts, NULL);
        }
    }
    if (code == 7) {
        fprintf(out, "never registered\n");
    } else {
        report_value(out, "during");
        tarn_shutdown(kId);
    }
    pthread_join(t, NULL);
    report_value(out, "after");
    fprintf(out, "code %d\n", a.result);
    fflush(out);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: outbound_interface_tool <conf file> <report file> step...\n");
        return 2;
    }
    FILE* out = fopen(argv[2], "w");
    if (out == NULL) return 2;
    for (int i = 3; i < argc; ++i) {
        const char* step = argv[i];
        if (strcmp(step, "unset") == 0) {
            unsetenv("OUTBOUND_INTERFACE");
        } else if (strncmp(step, "set:", 4) == 0) {
            char value[256];
            if (from_hex(step + 4, value, sizeof value) != 0) return 2;
            setenv("OUTBOUND_INTERFACE", value, 1);
        } else if (strncmp(step, "sh:", 3) == 0) {
            if (system(step + 3) != 0) {
                fprintf(out, "command failed: %s\n", step + 3);
                return 1;
            }
        } else if (strcmp(step, "run") == 0) {
            if (run_once(argv[1], out) != 0) return 1;
        } else {
            fprintf(stderr, "unknown step %s\n", step);
            return 2;
        }
    }
    fclose(out);
    return 0;
}

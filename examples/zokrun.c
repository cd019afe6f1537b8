/* zokrun: runs one ZEQ script on a database and prints the answer.
 *
 *   zokrun [--key-file FILE] DATABASE [SCRIPT | -]
 *
 * The script comes from the file SCRIPT, or from standard input when it is
 * "-" or absent. The page key of a sealed database is read from FILE (64
 * hexadecimal digits), never from the command line, where other users of
 * the machine could see it. A failed open or an unreadable script gives one
 * line on standard error and exit status 1. */
#include <zok_engine.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole stream as one NUL-terminated text; NULL when it fails. */
static char* read_all(FILE* in) {
  size_t cap = 4096, len = 0;
  char* text = malloc(cap);
  if (!text) return NULL;
  for (;;) {
    if (len + 1 >= cap) {
      char* grown = realloc(text, cap * 2);
      if (!grown) {
        free(text);
        return NULL;
      }
      text = grown;
      cap *= 2;
    }
    size_t got = fread(text + len, 1, cap - len - 1, in);
    len += got;
    if (got == 0) break;
  }
  if (ferror(in)) {
    free(text);
    return NULL;
  }
  text[len] = '\0';
  return text;
}

static char* read_file(const char* path) {
  FILE* in = fopen(path, "rb");
  if (!in) return NULL;
  char* text = read_all(in);
  fclose(in);
  return text;
}

static int usage(void) {
  fprintf(stderr, "usage: zokrun [--key-file FILE] DATABASE [SCRIPT | -]\n");
  return 1;
}

int main(int argc, char** argv) {
  const char* key_file = NULL;
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--key-file") == 0) {
    if (arg + 1 >= argc) return usage();
    key_file = argv[arg + 1];
    arg += 2;
  }
  if (arg >= argc || argc - arg > 2) return usage();
  const char* database = argv[arg];
  const char* script_path = arg + 1 < argc ? argv[arg + 1] : "-";

  char* script = strcmp(script_path, "-") == 0 ? read_all(stdin) : read_file(script_path);
  if (!script) {
    fprintf(stderr, "zokrun: cannot read the script %s\n", script_path);
    return 1;
  }

  ZokDatabase* db;
  if (key_file) {
    char* key = read_file(key_file);
    if (!key) {
      fprintf(stderr, "zokrun: cannot read the key file %s\n", key_file);
      free(script);
      return 1;
    }
    db = zok_open_with_key(database, key);
    /* The key must not linger in freed memory; volatile keeps the
     * compiler from dropping stores to a buffer about to be freed. */
    for (volatile char* p = key; *p; ++p) *p = 0;
    free(key);
  } else {
    db = zok_open(database);
  }
  if (!db) {
    fprintf(stderr,
            "zokrun: cannot open %s (not a database, a wrong or missing key, or open elsewhere)\n",
            database);
    free(script);
    return 1;
  }

  char* answer = zok_run(db, script);
  free(script);
  if (answer) {
    puts(answer);
    zok_free_str(answer);
  }
  zok_close(db);
  return 0;
}

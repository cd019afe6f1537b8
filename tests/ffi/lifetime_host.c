/* A host that knows only the public header: opens a database, runs scripts,
 * reopens it, and checks the answers byte for byte. */
#include "zok_engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Failed checks are counted instead of ending the run, so one run can report several; main turns a
   count above zero into exit status 1. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, so it can stand before an else. The
   condition is evaluated once, which matters because calls such as zok_open are passed in
   directly. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Takes ownership of the answer and frees it whether or not it matches, so a call's result can be
   passed straight in. A NULL answer is counted as a failure and skips strcmp. */
static void expect_answer(char* answer, const char* expected) {
  CHECK(answer != NULL);
  if (answer && strcmp(answer, expected) != 0) {
    fprintf(stderr, "answer:   %s\nexpected: %s\n", answer, expected);
    ++failures;
  }
  zok_free_str(answer);
}

/* Exits with 2 when the temporary directory cannot be made and with 1 when a check fails, which
   keeps setup trouble apart from a wrong answer. */
int main(void) {
  /* mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
     not a pointer to a literal. */
  char dir[] = "/tmp/zok_host_XXXXXX";
  if (!mkdtemp(dir)) return 2;
  char path[256];
  snprintf(path, sizeof path, "%s/db.zok", dir);

  /* Pins both version numbers; raising either one in the library means changing it here too. */
  CHECK(zok_api_version() == 5);
  CHECK(zok_format_version() == 2);
  CHECK(zok_open(NULL) == NULL);
  char bad_path[256];
  /* 0xE9 followed by a dot is not valid UTF-8. The open must refuse the path rather than replace
     the byte and go on with a different name. */
  snprintf(bad_path, sizeof bad_path, "%s/caf\xE9.zok", dir);
  CHECK(zok_open(bad_path) == NULL);
  CHECK(access(bad_path, F_OK) != 0); /* nothing created under any name */

  ZokDatabase* db = zok_open(path);
  CHECK(db != NULL);
  if (!db) return 1;
  expect_answer(zok_run(db, "print hello world\nprint f x"), "[{\"ok\":\"hello world\"},{\"ok\":\"x\"}]");
  /* An empty script is valid and answers an empty array, whereas a NULL script is an error. */
  expect_answer(zok_run(db, ""), "[]");
  expect_answer(zok_run(db, NULL), "[{\"error\":\"null pointer\"}]");
  expect_answer(zok_run(NULL, "print a"), "[{\"error\":\"null pointer\"}]");
  /* The params are checked even though the script uses none: an array is refused and "print a"
     gives no answer of its own. */
  expect_answer(zok_run_with_params(db, "print a", "[1]"), "[{\"error\":\"params_json must be object\"}]");
  expect_answer(zok_run_with_params(db, "print a", "{}"), "[{\"ok\":\"a\"}]");
  expect_answer(zok_run_with_params(db, "print a", NULL), "[{\"error\":\"null pointer\"}]");
  /* Definitions and their errors, one object per statement in order. */
  expect_answer(zok_run(db, "create schema Users =\n    id int64 required\n    name text\nindex by id\n"
                            "create schema Users\ndrop schema Missing\ncreate schema Bad =\n    x money"),
                "[{\"affected\":1},{\"error\":\"\xD1\x81\xD1\x85\xD0\xB5\xD0\xBC\xD0\xB0 'Users' "
                "\xD1\x83\xD0\xB6\xD0\xB5 \xD1\x81\xD1\x83\xD1\x89\xD0\xB5\xD1\x81\xD1\x82\xD0\xB2"
                "\xD1\x83\xD0\xB5\xD1\x82\"},{\"error\":\"\xD1\x81\xD1\x85\xD0\xB5\xD0\xBC\xD0\xB0 "
                "'Missing' \xD0\xBD\xD0\xB5 \xD0\xBD\xD0\xB0\xD0\xB9\xD0\xB4\xD0\xB5\xD0\xBD\xD0\xB0\"},"
                "{\"error\":\"\xD0\xBD\xD0\xB5\xD0\xBF\xD0\xBE\xD0\xB4\xD0\xB4\xD0\xB5\xD1\x80\xD0\xB6"
                "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xB5\xD0\xBC\xD1\x8B\xD0\xB9 \xD1\x82\xD0\xB8\xD0\xBF "
                "\xD0\xBF\xD0\xBE\xD0\xBB\xD1\x8F 'money'\"}]");
  /* Dropping Users, indexes included, keeps it out of the schema list checked below, where B has
     to be the last entry. */
  expect_answer(zok_run(db, "create index Users by name\ncreate fts index Users by name\ndrop schema Users"),
                "[{\"affected\":1},{\"affected\":1},{\"affected\":1}]");
  expect_answer(zok_schema_info(NULL), "[{\"error\":\"null pointer\"}]");
  expect_answer(zok_run(db, "create schema A =\n    id int64 required\n    v vector\nindex by id\ncreate schema B"),
                "[{\"affected\":1},{\"affected\":1}]");
  {
    char* info = zok_schema_info(db);
    CHECK(info != NULL);
    /* The expected text stops at "root_page": because the page number depends on allocation. The
       rest of the answer is matched in separate pieces after it. */
    const char* a = "{\"fields\":[{\"name\":\"id\",\"required\":true,\"type\":\"int64\",\"unique\":false},"
                    "{\"name\":\"v\",\"required\":false,\"type\":\"vector\",\"unique\":false}],"
                    "\"indexes\":[{\"fields\":[\"id\"],\"name\":\"idx_a_id\",\"root_page\":";
    CHECK(info && strncmp(info, "[", 1) == 0 && strstr(info, a) != NULL);
    CHECK(info && strstr(info, "\"mode\":\"relational\",\"name\":\"A\"}") != NULL);
    CHECK(info && strstr(info, "{\"fields\":[],\"indexes\":[],\"mode\":\"dynamic\",\"name\":\"B\"}]") != NULL);
    zok_free_str(info);
  }
  expect_answer(zok_run(db, "drop schema A\ndrop schema B"), "[{\"affected\":1},{\"affected\":1}]");
  /* No commit follows begin, so zok_close below runs with a transaction open; the reopen shows
     what that leaves in the file. */
  expect_answer(zok_run(db, "create schema Kept\nbegin\ncreate schema Lost"),
                "[{\"affected\":1},{\"ok\":\"begin\"},{\"affected\":1}]");
  zok_close(db);
  /* Both calls must accept NULL and do nothing, so a host can clean up without testing its
     pointers first. */
  zok_close(NULL);
  zok_free_str(NULL);

  /* The file reopens. */
  db = zok_open(path);
  CHECK(db != NULL);
  if (db) {
    expect_answer(zok_run(db, "print again"), "[{\"ok\":\"again\"}]");
    /* Kept was committed; Lost's transaction was left open and discarded at close. */
    expect_answer(zok_run(db, "create schema Kept\ncreate schema Lost"),
                  "[{\"error\":\"\xD1\x81\xD1\x85\xD0\xB5\xD0\xBC\xD0\xB0 'Kept' "
                  "\xD1\x83\xD0\xB6\xD0\xB5 \xD1\x81\xD1\x83\xD1\x89\xD0\xB5\xD1\x81\xD1\x82\xD0\xB2"
                  "\xD1\x83\xD0\xB5\xD1\x82\"},{\"affected\":1}]");
    zok_close(db);
  }

  /* Keys: 64 hex digits, blanks around allowed; anything else opens nothing. */
  char sealed[256];
  snprintf(sealed, sizeof sealed, "%s/sealed.zok", dir);
  /* The leading space, the trailing newline and the capital F are deliberate: blanks are trimmed
     and hex digits count in either case. */
  const char* key = " 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F\n";
  /* The refused keys have 4 digits, then 63, then 64 characters of which the last, g, is not a hex
     digit. */
  CHECK(zok_open_with_key(sealed, "0011") == NULL);
  CHECK(zok_open_with_key(sealed, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1") == NULL);
  CHECK(zok_open_with_key(sealed, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g") == NULL);
  /* Has to come before the open with the good key, which creates the file; later it would say
     nothing about the refused keys. */
  CHECK(access(sealed, F_OK) != 0);
  db = zok_open_with_key(sealed, key);
  CHECK(db != NULL);
  if (db) {
    expect_answer(zok_run(db, "print sealed"), "[{\"ok\":\"sealed\"}]");
    zok_close(db);
  }

  char cmd[300];
  /* Every path used above lies under dir, so one recursive delete clears them. A failed delete
     counts as a failure. */
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  if (system(cmd) != 0) ++failures;
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}

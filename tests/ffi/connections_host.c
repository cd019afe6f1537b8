/* A host that knows only the public header: connections, batches, the
 * error answers, and the lock that keeps a file open in one place only. */
#include "zok_engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static void expect_answer_at(int line, char* answer, const char* expected) {
  if (!answer || strcmp(answer, expected) != 0) {
    fprintf(stderr, "line %d\nanswer:   %s\nexpected: %s\n", line, answer ? answer : "(null)", expected);
    ++failures;
  }
  zok_free_str(answer);
}
#define EXPECT_ANSWER(answer, expected) expect_answer_at(__LINE__, (answer), (expected))

static const char* kNull = "[{\"error\":\"null pointer\"}]";

/* Whole file as bytes, for the unchanged-file checks; the caller frees. */
static char* slurp(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* bytes = malloc((size_t)*size + 1);
  if (bytes && fread(bytes, 1, (size_t)*size, f) != (size_t)*size) {
    free(bytes);
    bytes = NULL;
  }
  fclose(f);
  return bytes;
}

static int same_file(const char* path, const char* bytes, long size) {
  long now_size = 0;
  char* now = slurp(path, &now_size);
  int same = now && now_size == size && memcmp(now, bytes, (size_t)size) == 0;
  free(now);
  return same;
}

/* Another program (this one, exec'd afresh) tries to open the file:
 * exit status 0 when its open answered NULL. */
static int other_program_is_refused(const char* self, const char* path) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--try-open", path, (char*)NULL);
    _exit(3);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void sessions(ZokDatabase* db) {
  EXPECT_ANSWER(zok_run(db, "create schema Users =\n    id int64\n    name text\nindex by id\ncreate unique index Users by name"),
                "[{\"affected\":1},{\"affected\":1}]");
  EXPECT_ANSWER(zok_run(db, "create schema Users =\n    id int64\n    name text\nindex by id"),
                "[{\"error\":\"схема 'Users' уже существует\"}]");
  EXPECT_ANSWER(zok_run(db, "insert Users =\n    id = 1\n    name = Ann"), "[{\"affected\":1}]");
  EXPECT_ANSWER(zok_run(db, "select Users = id, name\nfilter .id = 1"),
                "[{\"columns\":[\"id\",\"name\"],\"data\":[[1,\"Ann\"]],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_run_with_params(db, "select Users = name\nfilter .id = $id", "{\"id\":1}"),
                "[{\"columns\":[\"name\"],\"data\":[[\"Ann\"]],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_run(db, "print a\ndrop schema Missing\nprint b"),
                "[{\"ok\":\"a\"},{\"error\":\"схема 'Missing' не найдена\"},{\"ok\":\"b\"}]");
  EXPECT_ANSWER(zok_run_with_params(db, "print a", "{"),
                "[{\"error\":\"EOF while parsing an object at line 1 column 1\"}]");
  /* Invalid UTF-8 in a parameter is stored with U+FFFD in its place: the
   * unique index then holds the replaced text. */
  EXPECT_ANSWER(zok_run(db, "create schema T =\n    v text\ncreate unique index T by v"),
                "[{\"affected\":1},{\"affected\":1}]");
  EXPECT_ANSWER(zok_run_with_params(db, "insert T =\n    v = $v", "{\"v\":\"caf\xE9\"}"), "[{\"affected\":1}]");
  EXPECT_ANSWER(zok_run(db, "select T = v"),
                "[{\"columns\":[\"v\"],\"data\":[[\"caf\xEF\xBF\xBD\"]],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_run_with_params(db, "insert T =\n    v = $v", "{\"v\":\"caf\xEF\xBF\xBD\"}"),
                "[{\"error\":\"нарушено unique-ограничение поля 'v'\"}]");
  EXPECT_ANSWER(zok_begin(db), "[{\"ok\":\"begin\"}]");
  EXPECT_ANSWER(zok_begin(db), "[{\"error\":\"транзакция уже открыта\"}]");
  EXPECT_ANSWER(zok_abort(db), "[{\"ok\":\"abort\"}]");
  EXPECT_ANSWER(zok_commit(db), "[{\"error\":\"нет активной транзакции\"}]");
  EXPECT_ANSWER(zok_begin(NULL), kNull);

  CHECK(zok_connect(NULL) == NULL);
  ZokConnection* a = zok_connect(db);
  ZokConnection* b = zok_connect(db);
  CHECK(a != NULL && b != NULL);
  if (!a || !b) return;
  EXPECT_ANSWER(zok_conn_run(a, NULL), kNull);
  EXPECT_ANSWER(zok_conn_run(NULL, "print a"), kNull);
  EXPECT_ANSWER(zok_conn_run_batch(a, NULL), kNull);
  EXPECT_ANSWER(zok_conn_run_with_params(a, "print a", NULL), kNull);
  EXPECT_ANSWER(zok_conn_run_batch(a, "[\"print a\",\"drop schema X\",\"print b\"]"),
                "[{\"ok\":\"a\"},{\"error\":\"схема 'X' не найдена\"},{\"ok\":\"b\"}]");
  EXPECT_ANSWER(zok_conn_run_batch(a, "[\"insert B =\\n    a = 1\",2]"),
                "[{\"error\":\"each script must be a string\"}]");
  EXPECT_ANSWER(zok_run(db, "drop schema B"), "[{\"error\":\"схема 'B' не найдена\"}]");
  EXPECT_ANSWER(zok_conn_run_batch(a, "{}"), "[{\"error\":\"scripts_json must be a JSON array of strings\"}]");
  EXPECT_ANSWER(zok_conn_run_batch(a, "[]"), "[]");
  EXPECT_ANSWER(zok_conn_run_batch(a, "[1"), "[{\"error\":\"EOF while parsing a list at line 1 column 2\"}]");

  /* A's transaction is its own until it commits. */
  EXPECT_ANSWER(zok_conn_begin(a), "[{\"ok\":\"begin\"}]");
  EXPECT_ANSWER(zok_conn_run_with_params(a, "insert Users =\n    id = $id\n    name = Bob", "{\"id\":2}"),
                "[{\"affected\":1}]");
  /* Unseen by key and by the unique index outside A; A sees its row. */
  EXPECT_ANSWER(zok_conn_run(b, "select Users = name\nfilter .id = 2"),
                "[{\"columns\":[\"name\"],\"data\":[],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_run(db, "select Users = id\nfilter .name = Bob"),
                "[{\"columns\":[\"id\"],\"data\":[],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_run(db, "select Users = id"),
                "[{\"columns\":[\"id\"],\"data\":[[1]],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_conn_run(a, "select Users = id\nfilter .name = Bob"),
                "[{\"columns\":[\"id\"],\"data\":[[2]],\"format\":\"columnar\"}]");
  /* After A's commit its row is in the unique index for every session. */
  EXPECT_ANSWER(zok_conn_commit(a), "[{\"ok\":\"commit\"}]");
  EXPECT_ANSWER(zok_conn_run(b, "select Users = name\nfilter .id = 2"),
                "[{\"columns\":[\"name\"],\"data\":[[\"Bob\"]],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_run(db, "select Users = id\nfilter .name = Bob"),
                "[{\"columns\":[\"id\"],\"data\":[[2]],\"format\":\"columnar\"}]");
  EXPECT_ANSWER(zok_conn_run(b, "insert Users =\n    id = 9\n    name = Bob"),
                "[{\"error\":\"нарушено unique-ограничение поля 'name'\"}]");
  EXPECT_ANSWER(zok_run(db, "insert Users =\n    id = 9\n    name = Bob"),
                "[{\"error\":\"нарушено unique-ограничение поля 'name'\"}]");

  /* A disconnect rolls back what is open. */
  EXPECT_ANSWER(zok_conn_begin(b), "[{\"ok\":\"begin\"}]");
  EXPECT_ANSWER(zok_conn_run(b, "insert Users =\n    id = 3\n    name = Cid"), "[{\"affected\":1}]");
  zok_disconnect(b);
  /* Cid is gone from the unique index: the name is free again. */
  EXPECT_ANSWER(zok_run(db, "insert Users =\n    id = 5\n    name = Cid"), "[{\"affected\":1}]");
  EXPECT_ANSWER(zok_conn_abort(a), "[{\"error\":\"нет активной транзакции\"}]");
  zok_disconnect(a);
  zok_disconnect(NULL);
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--try-open") == 0) {
    ZokDatabase* db = zok_open(argv[2]);
    if (!db) return 0;
    zok_close(db);
    return 1;
  }
  char dir[] = "/tmp/zok_conn_host_XXXXXX";
  if (!mkdtemp(dir)) return 2;
  char path[256], wal[256], alias[300];
  snprintf(path, sizeof path, "%s/db.zok", dir);
  snprintf(wal, sizeof wal, "%s/db.zok-wal", dir);
  snprintf(alias, sizeof alias, "%s/./db.zok", dir);

  ZokDatabase* db = zok_open(path);
  CHECK(db != NULL);
  if (!db) return 1;
  sessions(db);

  /* A connection keeps the database open after zok_close of the handle. */
  ZokConnection* kept = zok_connect(db);
  CHECK(kept != NULL);
  zok_close(db);
  EXPECT_ANSWER(zok_conn_run(kept, "insert Users =\n    id = 4\n    name = Dan"), "[{\"affected\":1}]");
  CHECK(zok_open(path) == NULL); /* still open through the connection */
  zok_disconnect(kept);

  /* The lock: a second handle, under another name or in another program,
   * gets NULL and changes neither file. */
  db = zok_open(path);
  CHECK(db != NULL);
  long data_size = 0, wal_size = 0;
  char* data = slurp(path, &data_size);
  char* log = slurp(wal, &wal_size);
  CHECK(data != NULL && log != NULL);
  CHECK(zok_open(alias) == NULL);
  CHECK(other_program_is_refused(argv[0], path));
  if (data && log) {
    CHECK(same_file(path, data, data_size));
    CHECK(same_file(wal, log, wal_size));
  }
  free(data);
  free(log);
  /* Dan, written through the connection after zok_close, was kept. */
  EXPECT_ANSWER(zok_run(db, "insert Users =\n    id = 6\n    name = Dan"),
                "[{\"error\":\"нарушено unique-ограничение поля 'name'\"}]");
  zok_close(db);
  CHECK(!other_program_is_refused(argv[0], path)); /* closed: it opens */

  /* A file that is not a database: NULL, unchanged, no log. */
  char junk[256], junk_wal[256];
  snprintf(junk, sizeof junk, "%s/junk.zok", dir);
  snprintf(junk_wal, sizeof junk_wal, "%s/junk.zok-wal", dir);
  FILE* f = fopen(junk, "wb");
  if (f) {
    for (int i = 0; i < 5000; ++i) fputc('j', f);
    fclose(f);
  }
  CHECK(zok_open(junk) == NULL);
  CHECK(access(junk_wal, F_OK) != 0);

  char cmd[300];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  if (system(cmd) != 0) ++failures;
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}

/* A host that knows only the public header: connections on their own
 * threads insert, update, delete, count and read one schema while the handle
 * closes under them; afterwards, and after a reopen, every committed row's
 * last tag is in the unique index and no tag of an aborted, rewritten or
 * deleted version is. */
#include "zok_engine.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kThreads = 4, kRounds = 40 };

static int failures = 0;
static pthread_mutex_t failures_mutex = PTHREAD_MUTEX_INITIALIZER;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      pthread_mutex_lock(&failures_mutex);                                     \
      ++failures;                                                              \
      pthread_mutex_unlock(&failures_mutex);                                   \
    }                                                                          \
  } while (0)

static int answer_has(char* answer, const char* part) {
  int has = answer && strstr(answer, part) != NULL;
  if (!has) fprintf(stderr, "answer %s lacks %s\n", answer ? answer : "(null)", part);
  zok_free_str(answer);
  return has;
}

struct Worker {
  ZokConnection* conn;
  int index;
};

/* Each round: an autocommit insert, a committed group of two, an aborted
 * group, a batch, and reads by key and index. Ids are index * 1000 + n. */
static void* work(void* arg) {
  struct Worker* w = arg;
  char script[256];
  for (int round = 0; round < kRounds; ++round) {
    const int base = w->index * 1000 + round * 10;
    snprintf(script, sizeof script, "insert Items =\n    id = %d\n    tag = t%d", base, base);
    CHECK(answer_has(zok_conn_run(w->conn, script), "{\"affected\":1}"));
    CHECK(answer_has(zok_conn_begin(w->conn), "begin"));
    snprintf(script, sizeof script, "insert Items =\n    id = %d\n    tag = t%d\ninsert Items =\n    id = %d\n    tag = t%d",
             base + 1, base + 1, base + 2, base + 2);
    CHECK(answer_has(zok_conn_run(w->conn, script), "{\"affected\":1},{\"affected\":1}"));
    CHECK(answer_has(zok_conn_commit(w->conn), "commit"));
    CHECK(answer_has(zok_conn_begin(w->conn), "begin"));
    snprintf(script, sizeof script, "insert Items =\n    id = %d\n    tag = g%d", base + 3, base + 3);
    CHECK(answer_has(zok_conn_run(w->conn, script), "{\"affected\":1}"));
    CHECK(answer_has(zok_conn_abort(w->conn), "abort"));
    snprintf(script, sizeof script, "[\"insert Items =\\n    id = %d\\n    tag = t%d\",\"print x\"]", base + 4, base + 4);
    CHECK(answer_has(zok_conn_run_batch(w->conn, script), "{\"affected\":1},{\"ok\":\"x\"}"));
    snprintf(script, sizeof script, "insert Items =\n    id = %d\n    tag = t%d", base + 5, base + 1);
    CHECK(answer_has(zok_conn_run(w->conn, script), "unique"));
    /* Rewrite base + 2's tag, delete base + 4, and take back a rewrite of
     * base + 1's. */
    snprintf(script, sizeof script, "update Items filter .id = %d\nset tag = u%d", base + 2, base + 2);
    CHECK(answer_has(zok_conn_run(w->conn, script), "{\"affected\":1}"));
    snprintf(script, sizeof script, "delete Items filter .tag = t%d", base + 4);
    CHECK(answer_has(zok_conn_run(w->conn, script), "{\"affected\":1}"));
    CHECK(answer_has(zok_conn_begin(w->conn), "begin"));
    snprintf(script, sizeof script, "update Items filter .id = %d\nset tag = a%d", base + 1, base + 1);
    CHECK(answer_has(zok_conn_run(w->conn, script), "{\"affected\":1}"));
    CHECK(answer_has(zok_conn_abort(w->conn), "abort"));
    /* Only this worker writes its ids: three rows a round. */
    snprintf(script, sizeof script, "select Items = count *\nfilter .id >= %d and .id < %d", w->index * 1000,
             w->index * 1000 + 1000);
    char want[64];
    snprintf(want, sizeof want, "\"data\":[[%d]]", 3 * (round + 1));
    CHECK(answer_has(zok_conn_run(w->conn, script), want));
  }
  zok_disconnect(w->conn); /* the last one closes the database */
  return NULL;
}

/* A tag a committed row holds refuses a second row; the tags of aborted,
 * rewritten and deleted versions take one, once. */
static void check_rows(ZokDatabase* db, int id_offset, int first) {
  char script[128];
  for (int t = 1; t <= kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      const int base = t * 1000 + round * 10;
      const char* held[] = {"t", "t", "u"};
      const int held_at[] = {0, 1, 2};
      const char* freed[] = {"g", "t", "t", "a"};
      const int freed_at[] = {3, 2, 4, 1};
      char tag[32];
      for (int k = 0; k < 3; ++k) {
        snprintf(tag, sizeof tag, "%s%d", held[k], base + held_at[k]);
        snprintf(script, sizeof script, "insert Items =\n    id = %d\n    tag = %s", id_offset + base + k, tag);
        CHECK(answer_has(zok_run(db, script), "unique"));
      }
      for (int k = 0; k < 4; ++k) {
        snprintf(tag, sizeof tag, "%s%d", freed[k], base + freed_at[k]);
        snprintf(script, sizeof script, "insert Items =\n    id = %d\n    tag = %s", id_offset + base + 3 + k, tag);
        CHECK(answer_has(zok_run(db, script), first ? "{\"affected\":1}" : "unique"));
      }
    }
  }
}

int main(void) {
  char dir[] = "/tmp/zok_conc_host_XXXXXX";
  if (!mkdtemp(dir)) return 2;
  char path[256];
  snprintf(path, sizeof path, "%s/db.zok", dir);

  ZokDatabase* db = zok_open(path);
  CHECK(db != NULL);
  if (!db) return 1;
  CHECK(answer_has(zok_run(db, "create schema Items =\n    id int64\n    tag text\nindex by id\ncreate unique index Items by tag"),
                   "{\"affected\":1},{\"affected\":1}"));
  struct Worker workers[kThreads];
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    workers[i].conn = zok_connect(db);
    workers[i].index = i + 1;
    CHECK(workers[i].conn != NULL);
  }
  for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, work, &workers[i]);
  /* The default session works too, then the handle goes while the
   * connections still run. */
  for (int i = 0; i < kRounds; ++i) {
    char script[96];
    snprintf(script, sizeof script, "insert Items =\n    id = %d\n    tag = d%d", 90000 + i, i);
    CHECK(answer_has(zok_run(db, script), "{\"affected\":1}"));
  }
  zok_close(db);
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);

  /* Closed by the last disconnect: the file opens at once. */
  db = zok_open(path);
  CHECK(db != NULL);
  if (db) {
    check_rows(db, 200000, 1);
    zok_close(db);
  }
  /* And the freed tags taken above stay taken across a close. */
  db = zok_open(path);
  CHECK(db != NULL);
  if (db) {
    check_rows(db, 500000, 0);
    zok_close(db);
  }
  char cmd[300];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  if (system(cmd) != 0) ++failures;
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}

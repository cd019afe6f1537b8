/* A host that loads the library at run time: it opens a database, works,
 * closes it and unloads the library, then sleeps through several page
 * writer periods. A database thread still running after the close would
 * execute unmapped code; none may be left and the process must exit 0. */
#include "zok_engine.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Threads of this process the library named (a sanitizer runtime may add
 * threads of its own). */
static int database_threads(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int n = 0;
  for (struct dirent* e = readdir(tasks); e; e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    char comm_path[300];
    snprintf(comm_path, sizeof comm_path, "/proc/self/task/%s/comm", e->d_name);
    FILE* comm = fopen(comm_path, "r");
    if (!comm) continue;
    char name[32] = {0};
    if (fgets(name, sizeof name, comm) && strncmp(name, "zok-", 4) == 0) ++n;
    fclose(comm);
  }
  closedir(tasks);
  return n;
}

#define LOAD(lib, name)                                   \
  __typeof__(name)* p_##name = (__typeof__(name)*)dlsym(lib, #name); \
  if (!p_##name) {                                        \
    fprintf(stderr, "missing %s\n", #name);               \
    return 1;                                             \
  }

static int answer_has(void (*free_str)(char*), char* answer, const char* part) {
  int has = answer && strstr(answer, part) != NULL;
  if (!has) fprintf(stderr, "answer %s lacks %s\n", answer ? answer : "(null)", part);
  free_str(answer);
  return has;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char dir[] = "/tmp/zok_dlopen_XXXXXX";
  if (!mkdtemp(dir)) return 2;
  char path[256];
  snprintf(path, sizeof path, "%s/db.zok", dir);

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  LOAD(lib, zok_open);
  LOAD(lib, zok_close);
  LOAD(lib, zok_run);
  LOAD(lib, zok_free_str);
  LOAD(lib, zok_set_bgwriter_interval_ms);

  int ok = 1;
  ZokDatabase* db = p_zok_open(path);
  if (!db) return 1;
  /* The three threads name themselves once they run. */
  int running = 0;
  for (int i = 0; i < 30000 && running != 3; ++i) {
    running = database_threads();
    if (running != 3) usleep(2000);
  }
  if (running != 3) {
    fprintf(stderr, "%d database threads while open\n", running);
    ok = 0;
  }
  ok &= answer_has(p_zok_free_str, p_zok_set_bgwriter_interval_ms(db, 1), "\"ms\":1");
  ok &= answer_has(p_zok_free_str, p_zok_run(db, "create schema Items =\n    id int64\nindex by id"), "affected");
  for (int i = 0; i < 100; ++i) {
    char script[64];
    snprintf(script, sizeof script, "insert Items =\n    id = %d", i);
    ok &= answer_has(p_zok_free_str, p_zok_run(db, script), "{\"affected\":1}");
  }
  ok &= answer_has(p_zok_free_str, p_zok_run(db, "select Items = id\nfilter .id = 42"), "[[42]]");
  p_zok_close(db);
  const int left = database_threads();
  if (left != 0) {
    fprintf(stderr, "%d database threads left after the close\n", left);
    ok = 0;
  }
  if (dlclose(lib) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    ok = 0;
  }
  /* Five default page writer periods. */
  usleep(1000 * 1000);
  char cmd[300];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  if (system(cmd) != 0) ok = 0;
  return ok ? 0 : 1;
}

// Sessions as the session transactions will make them, until BEGIN lands:
// two SessionState records swapped in and out of one Executor.
#pragma once

#include <gtest/gtest.h>

#include "engine/state/executor.h"

namespace zok::test {

// Opens a session transaction on the running session as BEGIN will: its own
// id, an empty DdlLog and a staged copy of the committed catalog.
inline void begin_session_tx(Executor& ex) {
  auto id = ex.tx_manager->begin_transaction();
  ASSERT_TRUE(id) << id.error().message;
  ex.session.current_tx = *id;
  ex.session.ddl_log = DdlLog{};
  ex.session.staged_catalog = ex.committed_catalog;
}

// Runs `body` as the other session: its record swapped in, then out again.
template <typename Body>
void as_session(Executor& ex, SessionState& other, Body&& body) {
  swap_session(ex, other);
  body();
  swap_session(ex, other);
}

}  // namespace zok::test

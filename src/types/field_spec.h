// One field as declared in CREATE SCHEMA: produced by the ZEQ parser,
// turned into a FieldDef by the catalog model.
#pragma once

#include <optional>
#include <string>

namespace zok {

struct FieldSpec {
  std::string name;
  std::string type_name;  // exactly as written in the script, not lower-cased
  std::optional<std::string> references;
  bool required = false;
  bool unique = false;

  friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

}  // namespace zok

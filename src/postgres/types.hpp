// Typed statement parameters and result rows of the PostgreSQL store.
//
// Parameters are always bound to placeholders ($1, $2, ...) and sent apart
// from the statement text; values never become part of the SQL. Rows hold
// the text form of each column as the server sent it (bytea already decoded
// into its raw bytes). Both types are plain values, safe to move across
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace ostrel::postgres {

// PostgreSQL type identifiers of the parameter kinds below.
using Oid = unsigned int;
inline constexpr Oid kUnknownOid = 0;
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kFloat8Oid = 701;
inline constexpr Oid kByteaArrayOid = 1001;
inline constexpr Oid kTextArrayOid = 1009;
inline constexpr Oid kInt8ArrayOid = 1016;
inline constexpr Oid kFloat8ArrayOid = 1022;
inline constexpr Oid kJsonbOid = 3802;

// One bound parameter: its type and its value in PostgreSQL's text form
// (raw bytes for bytea, which travels in binary form), or NULL.
//
// Arrays are one-dimensional literals in which every present element is
// quoted (with `"` and `\` escaped), so no element text can change the
// array's shape; an absent element is the unquoted NULL, and a text element
// reading "NULL" stays a text. Bytea elements travel in hex form.
class Param {
 public:
  static Param null(Oid type = kUnknownOid) { return Param(type, std::nullopt, false); }
  static Param boolean(bool v) { return Param(kBoolOid, v ? "t" : "f", false); }
  static Param int32(std::int32_t v) { return Param(kInt4Oid, std::to_string(v), false); }
  static Param int64(std::int64_t v) { return Param(kInt8Oid, std::to_string(v), false); }
  static Param float64(double v);
  static Param text(std::string v) { return Param(kTextOid, std::move(v), false); }
  // NULL when absent.
  static Param optional_text(std::optional<std::string> v) { return Param(kTextOid, std::move(v), false); }
  static Param bytea(std::string bytes) { return Param(kByteaOid, std::move(bytes), true); }
  static Param jsonb(std::string json_text) { return Param(kJsonbOid, std::move(json_text), false); }
  static Param text_array(const std::vector<std::string>& items);
  static Param optional_text_array(const std::vector<std::optional<std::string>>& items);
  static Param int64_array(const std::vector<std::optional<std::int64_t>>& items);
  static Param float64_array(const std::vector<std::optional<double>>& items);
  // Elements are raw bytes.
  static Param bytea_array(const std::vector<std::optional<std::string>>& items);
  // Any other type, given by its identifier and its text form.
  static Param typed(Oid type, std::optional<std::string> text) { return Param(type, std::move(text), false); }

  Oid type() const { return type_; }
  const std::optional<std::string>& value() const { return value_; }
  bool binary() const { return binary_; }

 private:
  Param(Oid type, std::optional<std::string> value, bool binary)
      : type_(type), value_(std::move(value)), binary_(binary) {}
  Oid type_;
  std::optional<std::string> value_;
  bool binary_;
};

using Params = std::vector<Param>;

// One result row. Column accessors fail with a message naming the column when
// it is out of range, NULL where a value is required, or not of the form asked.
class Row {
 public:
  struct Column {
    std::string name;
    Oid type;
  };

  Row(std::shared_ptr<const std::vector<Column>> columns, std::vector<std::optional<std::string>> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::string& name(std::size_t i) const { return (*columns_)[i].name; }
  // The index of the column with this name.
  Result<std::size_t> index(std::string_view name) const;

  bool is_null(std::size_t i) const { return i >= values_.size() || !values_[i]; }
  // The column's text (raw bytes for bytea); nullopt for NULL.
  Result<std::optional<std::string>> optional_text(std::size_t i) const;
  Result<std::string> text(std::size_t i) const;
  Result<std::int64_t> int64(std::size_t i) const;
  Result<bool> boolean(std::size_t i) const;
  Result<double> float64(std::size_t i) const;
  // A one-dimensional text[] column ("{a,\"b c\"}"); a NULL element or
  // another shape is "result column \"<name>\" is not a text array".
  Result<std::vector<std::string>> text_array(std::size_t i) const;

 private:
  Result<const std::string*> required(std::size_t i) const;
  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<std::optional<std::string>> values_;
};

}  // namespace ostrel::postgres

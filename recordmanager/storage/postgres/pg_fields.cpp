// pg_fields.cpp - the view of named fields: each field's bytes decoded by
// SQL arithmetic on the record (little-endian integers, IEEE floats, the
// three kinds of text).
#include "pg_fields.h"

#include <vector>

#include "rmcall.h"

namespace recfile {
namespace postgres {

namespace {

// Turns the JSON description stored with a file into a SQL view whose columns compute each field
// from the record's bytes. The server first unpacks the description, passed as a parameter, into
// rows of text; each row is then checked here and made into a column expression by the decoders,
// which only build SQL text and never touch a record. A second batch drops the old view and
// creates the new one. Inside a caller's transaction both batches run behind a savepoint, so a
// refused statement undoes this work alone.
const std::string kFieldsOf =
    "SELECT f->>'name', f->>'offset', f->>'length', f->>'type' FROM"
    " (SELECT convert_from($1::bytea, 'UTF8')::jsonb AS d) x,"
    " jsonb_array_elements(CASE WHEN jsonb_typeof(x.d->'fields') = 'array'"
    " THEN x.d->'fields' ELSE '[]'::jsonb END) f";
const std::string kMakeSchema = std::string("CREATE SCHEMA IF NOT EXISTS ") + kFieldsSchema;
const std::string kViewSavepoint = "SAVEPOINT recfile_view";
const std::string kViewRelease = "RELEASE SAVEPOINT recfile_view";
const std::string kViewRollback = "ROLLBACK TO SAVEPOINT recfile_view";

std::string N(long v) { return std::to_string(v); }

// The field's bytes, little-endian, as one int8 (bitwise, so that eight
// bytes wrap into the sign as they should).
std::string Bits(int offset, int length) {
  // The cast to int8 comes before the shift, as get_byte gives an int4, too narrow for shifts of
  // 32 and more. Bytes 34 12 (hex) give 0x34 | 0x12 << 8 = 4660.
  std::string out = "(";
  for (int i = 0; i < length; ++i) {
    if (i > 0) out += " | ";
    out += "(get_byte(rec, " + N(offset + i) + ")::int8 << " + N(8 * i) + ")";
  }
  return out + ")";
}

// Two's complement by subtraction: for one byte, 254 >= 128 gives 254 - 256 = -2. Eight bytes
// already carry their sign in the int8.
std::string Signed(int offset, int length) {
  const std::string bits = Bits(offset, length);
  if (length == 8) return bits;
  const std::string top = N(1L << (8 * length - 1));
  return "(CASE WHEN " + bits + " >= " + top + " THEN " + bits + " - " + N(1L << (8 * length)) +
         " ELSE " + bits + " END)";
}

std::string Unsigned(int offset, int length) {
  const std::string bits = Bits(offset, length);
  // Below eight bytes the value can't reach the int8's sign bit. A full eight bytes may, and
  // numeric then holds the result: -1 becomes 18446744073709551615.
  if (length < 8) return bits;
  return "(CASE WHEN " + bits + " < 0 THEN " + bits + "::numeric + 18446744073709551616 ELSE " +
         bits + "::numeric END)";
}

// IEEE 754 by its parts: sign, exponent, fraction.
std::string Float(int offset, int length) {
  const std::string bits = Bits(offset, length);
  const int fraction_bits = length == 8 ? 52 : 23;
  const int exponent_max = length == 8 ? 2047 : 255;
  const int bias = length == 8 ? 1023 : 127;
  // For eight bytes the right shift copies the sign bit downward, so the mask with 1 is needed
  // here, as is the exponent's mask below.
  const std::string sign = "(CASE WHEN (" + bits + " >> " + N(8 * length - 1) +
                           ") & 1 = 1 THEN -1.0::float8 ELSE 1.0::float8 END)";
  const std::string exponent =
      "((" + bits + " >> " + N(fraction_bits) + ") & " + N(exponent_max) + ")";
  const std::string fraction = "(" + bits + " & " + N((1L << fraction_bits) - 1) + ")";
  const std::string scale = "power(2::float8, " + N(fraction_bits) + ")";
  // The highest exponent means NaN or an infinity; exponent 0 means zero or a subnormal, which has
  // no implied leading 1. Otherwise, 4-byte 1.5 has exponent 127 and fraction 4194304: (1 +
  // 4194304 / 8388608) * 2^(127 - 127).
  return "(CASE WHEN " + exponent + " = " + N(exponent_max) + " THEN (CASE WHEN " + fraction +
         " <> 0 THEN 'NaN'::float8 WHEN " + sign +
         " < 0 THEN '-Infinity'::float8 ELSE"
         " 'Infinity'::float8 END) WHEN " +
         exponent + " = 0 THEN " + sign + " * " + fraction + "::float8 * power(2::float8, " +
         N(1 - bias - fraction_bits) + ") ELSE " + sign + " * (1 + " + fraction + "::float8 / " +
         scale + ") * power(2::float8, " + exponent + " - " + N(bias) + ") END)";
}

std::string Text(const std::string& bytes) { return "convert_from(" + bytes + ", 'UTF8')"; }

// The column's expression, or "" for a field the view cannot show.
std::string Decode(const std::string& type, int offset, int length) {
  const bool whole = length == 1 || length == 2 || length == 4 || length == 8;
  // SQL's substring counts from 1, get_byte from 0.
  const std::string bytes = "substring(rec from " + N(offset + 1) + " for " + N(length) + ")";
  if ((type == "integer" || type == "autoincrement") && whole) return Signed(offset, length);
  if (type == "unsigned" && whole) return Unsigned(offset, length);
  if (type == "float" && (length == 4 || length == 8)) return Float(offset, length);
  // The trim set is two bytes, zero and space, so padding of either kind goes before the
  // conversion, which refuses zero bytes.
  if (type == "string") return Text("rtrim(" + bytes + ", '\\x0020'::bytea)");
  if (type == "zstring") {
    const std::string nul = "position('\\x00'::bytea in " + bytes + ")";
    return Text("substring(" + bytes + " from 1 for (CASE WHEN " + nul + " > 0 THEN " + nul +
                " - 1 ELSE " + N(length) + " END))");
  }
  if (type == "lstring" && length >= 2) {
    // The first byte holds the text's length, capped at the room after it: in a 10-byte field a
    // count of 200 reads 9 bytes.
    return Text("substring(rec from " + N(offset + 2) + " for least(get_byte(rec, " + N(offset) +
                "), " + N(length - 1) + "))");
  }
  return std::string();
}

bool SmallNumber(const Bytes& b, int* out) {
  // A null arrives as no bytes and is refused here. Five digits keep the caller's offset + length
  // far from overflow.
  if (b.size == 0 || b.size > 5) return false;
  int v = 0;
  for (size_t i = 0; i < b.size; ++i) {
    if (b.data[i] < '0' || b.data[i] > '9') return false;
    v = v * 10 + (b.data[i] - '0');
  }
  *out = v;
  return true;
}

std::string Str(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data), b.size);
}

int16_t RunGuarded(Conn& conn, std::vector<Query>& batch, bool in_transaction) {
  if (in_transaction) {
    // Both additions change the caller's batch. A failure skips the statements after it, the
    // release included, so the rollback below is what makes the transaction usable again.
    batch.insert(batch.begin(), Query{"", &kViewSavepoint, {}});
    batch.push_back(Query{"", &kViewRelease, {}});
  }
  std::vector<Result> results;
  const int16_t status = conn.Run(batch, &results);
  if (status != RM_OK && in_transaction && conn.Connected()) conn.SendLater(kViewRollback);
  return status;
}

}  // namespace

int16_t RefreshFieldsView(Conn& conn, const FileSql& sql, uint16_t record_length,
                          const std::string& description, bool in_transaction) {
  std::vector<Query> parse = {Query{"", &kFieldsOf, {Blob(description)}}};
  std::string columns;
  bool pos_named = false;
  if (in_transaction) parse.insert(parse.begin(), Query{"", &kViewSavepoint, {}});
  {
    std::vector<Result> results;
    const int16_t status = conn.Run(parse, &results);
    if (in_transaction && conn.Connected()) {
      conn.SendLater(status == RM_OK ? kViewRelease : kViewRollback);
    }
    // A description that is no JSON, or whose fields are no objects,
    // names no fields.
    const Result& fields = results.back();
    for (int row = 0; status == RM_OK && row < fields.rows(); ++row) {
      int offset = 0, length = 0;
      if (fields.IsNull(row, 0) || !SmallNumber(fields.Get(row, 1), &offset) ||
          !SmallNumber(fields.Get(row, 2), &length) || length < 1 ||
          offset + length > record_length) {
        continue;
      }
      const std::string name = Str(fields.Get(row, 0));
      const std::string expression = Decode(Str(fields.Get(row, 3)), offset, length);
      const std::string quoted = conn.QuoteIdentifier(name);
      // One column the server refuses would cost the whole view, so an unusable field is left out
      // by itself.
      if (name.empty() || expression.empty() || quoted.empty()) continue;
      if (name == "pos") pos_named = true;
      columns += ", " + expression + " AS " + quoted;
    }
  }
  // A Query keeps only a pointer to its SQL, so this string and the one for the create must live
  // until the batch has run.
  const std::string drop = "DROP VIEW IF EXISTS " + sql.fields_view;
  std::vector<Query> batch = {Query{"", &drop, {}}};
  if (columns.empty()) return RunGuarded(conn, batch, in_transaction);
  // The columns start with ", ": that is cut off when a field takes the name pos, else it joins
  // them to the table's own pos.
  const std::string make = "CREATE VIEW " + sql.fields_view + " AS SELECT " +
                           (pos_named ? columns.substr(2) : "pos" + columns) + " FROM " + sql.table;
  batch.insert(batch.begin(), Query{"", &kMakeSchema, {}});
  batch.push_back(Query{"", &make, {}});
  return RunGuarded(conn, batch, in_transaction);
}

}  // namespace postgres
}  // namespace recfile

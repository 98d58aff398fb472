// Whether a JSON object read back from a line is a describe line: what the
// published schema (tool/describe-line.schema.json, installed as
// share/fwdesc/describe-line.schema.json) allows, its rules checked one by
// one. A front end that shows recorded lines takes only these, so that
// whatever it draws from a line has the shape and the values it expects.
#ifndef FWDESC_DESCRIBING_LINE_SCHEMA_H
#define FWDESC_DESCRIBING_LINE_SCHEMA_H

#include <string>

#include <nlohmann/json.hpp>

namespace fwdesc::describing {

// Why `line` is not a describe line, as a message names it (`"status" is
// not -1 or an OR of 1, 2 and 8`, `section 2: no "typeName"`); empty when
// it is one. The rules are the schema's:
//   - an object of the line's own keys, those every line holds present;
//   - `status` -1 or an OR of 1, 2 and 8; `verdict` a list of verdict
//     names, each at most once; `kind` one of the four names;
//   - the record's words integers from 0 to 4294967295, `size` and the
//     offsets integers from 0, `wordSum` from 0 to 65535;
//   - the record's texts escaped as the tool escapes them (printable
//     ASCII, `\\`, `\xHH`), `productCodeText` four printable letters,
//     `pathBytes` and `sha256` lower-case hex, `path`, `error` and
//     `sha256Error` not empty;
//   - `sections` a list of sections (each of exactly its eight keys) and
//     `stop` its offset and reason;
//   - status -1 with an `error` and the verdict ["cannot be read"], any
//     other without one; status 0 with the verdict ["ok"].
// An integer is one written as an integer, as the tool writes them, within
// 64 bits: 8.0 and 1e3 are not.
std::string lineSchemaFault(const nlohmann::ordered_json& line);

} // namespace fwdesc::describing

#endif

// The columns a log table has in the warehouse: the log database's own
// columns with the types they are declared with there, never types guessed
// from the values of one batch of rows.
#pragma once

#include <vector>

#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/warehouse/column.hpp"

namespace tarv::platform::sqlite { class Database; }

namespace tarv::exporting {

// The table's columns in the byte order of their names (the order of the
// members of an extracted row). The declared type decides, by SQLite's
// affinity rules: one holding "INT" is Integer; "REAL", "FLOA" or "DOUB"
// Real; everything else Text (blobs are extracted as Base64 text).
// A failed lookup, or a table without columns, is ExportError::Log.
Expected<std::vector<warehouse::Column>, ExportError> log_table_columns(platform::sqlite::Database& db,
                                                                        ExportTable table);

}  // namespace tarv::exporting

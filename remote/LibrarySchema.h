#pragma once

namespace VantorelleRemote {

// The text of remote/schema.sql, built into the program.
extern const char* const SCHEMA_SQL;

} // namespace VantorelleRemote

// The stated-rule check of a wholesale replacement of learned notes: a note
// that contradicts a standing instruction of its surface is not stored.
#pragma once

#include <vector>

#include "daemon/style/learned.h"
#include "daemon/style/mining.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::style {

// The notes that no active stated rule of their surface (or of every
// surface) contradicts, in their order, one model check per surface. When
// the stated rules cannot be read, no model is given, or a check fails, the
// notes concerned pass unfiltered.
std::vector<NoteIn> filter_learned_by_stated_rules(db::Db& db, const VetoModel& model, std::vector<NoteIn> notes);

}  // namespace tarnwick::style

// The engine's public interface in one include: the database object and
// its field types, status codes and positions, the rebuild driver and the
// load.
// docs/embedding.md shows how to use them.
#pragma once

#include "base/Dbstatus.h"
#include "base/Version.h"
#include "core/Database.h"
#include "core/Dbdate.h"
#include "core/Dbtypes.h"
#include "database/Dbstore.h"
#include "rebuild/Load.h"
#include "rebuild/Rebuild.h"

// The file descriptors dbsrv may use, budgeted like its memory: the
// connections it accepts and the files each may hold are fitted into the
// process's descriptor limit, so that a full server never runs out (an open
// that fails for want of a descriptor is a failure no request should meet,
// least of all the check that keeps names below the root).
//
// A connection costs its socket, kTransientDescriptors that a single call
// of the file system may hold for a moment (a folder, the check of a name),
// and the files it may keep open; kReservedDescriptors are the server's own
// (standard streams, the listener, the event loop, signals).
//
// Thread safety: called once at start, before the server serves.
#pragma once

#include <cstddef>
#include <string>

namespace zt::server {

constexpr size_t kReservedDescriptors = 32;
constexpr size_t kTransientDescriptors = 3;
// Files one connection may hold open: a database with many key files needs
// many; fewer than the minimum leaves a connection unable to open one.
constexpr size_t kMaxFilesPerConnection = 128;
constexpr size_t kMinFilesPerConnection = 8;

struct DescriptorPlan {
  size_t limit = 0;           // descriptors the process may hold
  size_t maxConnections = 0;  // connections accepted at once
  size_t filesPerConnection = 0;
};

// The plan for a limit: as many of the wanted connections as the limit
// holds with at least kMinFilesPerConnection each, and then as many files
// each as fit, up to kMaxFilesPerConnection. maxConnections is 0 when the
// limit holds none.
DescriptorPlan FitDescriptors(size_t limit, size_t wantedConnections);

// Raises the process's soft descriptor limit to its hard one and fits the
// wanted connections into it. Without such limits (Windows) the wanted
// connections stand, with kMaxFilesPerConnection each.
DescriptorPlan PlanDescriptors(size_t wantedConnections);

}  // namespace zt::server

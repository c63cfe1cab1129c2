# Sourced by scripts/windows.sh and scripts/repeat.sh: the tests left out
# under Wine, with the reason (whole files are left out in tests/CMakeLists.txt).
# - they are about the emulation of Windows on Linux: the registry as .reg
#   files in ZTDB_REGISTRY_DIR (Windows reads its own registry; the
#   WindowsRegistry test covers it), POSIX permission bits standing for the
#   read-only attribute, a case-sensitive file system under the case-blind
#   names, and a test reading a file through the C library while an engine
#   handle denies read sharing (Linux lets it; Windows rightly refuses);
skip_emulation=(
  'CliPath.*'
  CliMessages.UnregisteredApplicationTouchesNothing
  DbFile.CreateRefusedBySharingDoesNotTruncate
  DbFile.NamesIgnoreCaseAndBackslashes
  DbFile.ReadOnlyAttribute
  LookupDataFolder.ReadsTheRegistryFiles
  Records.CreateEmptiesTheFilesOfTheResolvedName
)
# - Wine does not make ReadFile and WriteFile fail on a range that another
#   handle, in this process or another, has locked with LockFileEx (Windows
#   does); these pass on Windows. Between processes Wine does refuse the
#   second LockFileEx (DbFile.LocksBetweenProcesses gets -4 from its Lock and
#   then 64 bytes from its Read across the lock), so the tests that meet a
#   lock by taking one run.
skip_wine=(
  'TreeAndHash/BulkKinds.LockedRecordIsWaitedForAndTheFileIsTheSame/*'
  BulkTest.DeleteListReadsALockedRecordAroundItsLock
  CliRecords.DeleteOfARecordLockedElsewhereGivesMinus4
  Database.AWaitForALockedRecordEndsWhenCancelled
  Database.GetRecordWithLocksHeldByAnotherProcess
  DbFile.LocksBetweenProcesses
  DbFile.LocksWithinOneProcess
  DbFile.ReadAtWaitsForALockToGo
  ReadAheadWalk.StopsAtARecordAnotherProcessLocksAsTheStepwiseWalkDoes
  Records.RecordLockedByAnotherProcess
  Records.WaitingForALockUntilItIsReleased
)

#pragma once
// A full disk under the databases this test process opens: while it is full,
// every write SQLite makes fails as on a disk that has run out of room
// (SQLITE_FULL) and reads go on; once it has room again, writes work. It is
// SQLite's own file system with writes guarded, made the default before the
// first database opens (full_disk_db() installs it once per process).
#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace test_support {

namespace full_disk_db_detail {

inline std::atomic<bool> g_full{false};
inline sqlite3_vfs* g_real = nullptr;

struct File {
  sqlite3_file base;
  sqlite3_file* real;  // SQLite's own file, right after this record
};

inline sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int x_close(sqlite3_file* f) {
  auto* real = real_of(f);
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
inline int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), out, n, at);
}
inline int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  if (g_full) return SQLITE_FULL;
  return real_of(f)->pMethods->xWrite(real_of(f), in, n, at);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
inline int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
inline int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
inline int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
inline int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
inline int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
inline int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
inline int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
inline int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
inline int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
inline int x_shm_unmap(sqlite3_file* f, int drop) { return real_of(f)->pMethods->xShmUnmap(real_of(f), drop); }
inline int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
}

inline const sqlite3_io_methods kMethods = {
    3,         x_close,     x_read,        x_write,        x_truncate,      x_sync,
    x_file_size, x_lock,    x_unlock,      x_check_reserved, x_file_control, x_sector_size,
    x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch};

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  std::memset(file->real, 0, static_cast<std::size_t>(g_real->szOsFile));
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // SQLite calls xClose only when pMethods is set, also after a failed open.
  file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
  return rc;
}

inline sqlite3_vfs make_vfs() {
  g_real = sqlite3_vfs_find(nullptr);
  sqlite3_vfs vfs = *g_real;
  vfs.zName = "brolvek-full-disk";
  vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  vfs.xOpen = x_open;
  return vfs;
}

}  // namespace full_disk_db_detail

struct FullDiskDb {
  void fill() const { full_disk_db_detail::g_full = true; }
  void make_room() const { full_disk_db_detail::g_full = false; }
};

// Installs the guarded file system as the default, once; call before opening
// the databases whose disk a test fills.
inline FullDiskDb full_disk_db() {
  static sqlite3_vfs vfs = [] {
    sqlite3_initialize();
    return full_disk_db_detail::make_vfs();
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 1);
  (void)registered;
  return FullDiskDb{};
}

}  // namespace test_support

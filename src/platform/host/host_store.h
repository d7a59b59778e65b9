// Where the DOS attributes and short names of a host directory's entries live, by the kind of
// file system the directory is on. A file system that keeps DOS attributes itself (FAT, NTFS,
// an SMB share) is the only store of them there; everything else keeps them as Samba does, in
// user.DOSATTRIB and the write permission. The kind is decided once per directory, as is
// whether the directory read's inode numbers can be trusted as the entries' identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos_files.h"
#include "dos_rules.h"
#include "host_attributes.h"

namespace quillo::platform {

class EntryHandle;

// One kind of store. Read and Write go through a handle on the very inode that was listed.
class AttributeStore {
 public:
  virtual ~AttributeStore() = default;
  // The store's name, as the README's table names it.
  virtual const char* Name() const = 0;
  // Reads what the store keeps for the entry, whole, in its own form; nothing where it keeps
  // nothing for it. 0 or the errno (an unreadable value is not "no value").
  virtual int Read(const EntryHandle& entry, FileType kind, std::optional<std::string>& value) const = 0;
  // The attribute byte, the directory bit included, from the entry and what Read gave.
  virtual std::uint8_t Attributes(const HostAttributeState& state) const = 0;
  // Stores the word (bits 0x27 only) on the entry whose state was read: each part only when it
  // changes, all or nothing. 0 or the errno; a store that cannot keep an attribute fails with
  // EPERM and changes nothing.
  virtual int Write(const EntryHandle& entry, const HostAttributeState& state, std::uint8_t word) const = 0;
  // The 8.3 names the file system itself keeps for the directory's entries, one for each host
  // name (nothing where it keeps none for that name); false when it keeps no short names, so
  // that aliases are made. Beside each, the name that reaches that very entry where its own
  // may reach another (empty where its own is the one): a file system that folds case finds
  // the first of two long names that differ only in case, whichever is asked for.
  virtual bool ShortNames(int dir, const std::vector<std::string_view>& hosts, std::vector<std::optional<DosName>>& names,
                          std::vector<std::string>& reach) const;
  // Whether all the store reads lies in the mode and user.DOSATTRIB, which a query by the
  // entry's name (statx, getxattrat) reads without opening anything, on the directory's own
  // file system.
  virtual bool ReadsByName() const { return false; }
  // Whether the file system may take a change of the modification time alone and keep nothing
  // (a FUSE daemon such as exfat-fuse): the stamp is looked at after it is written.
  virtual bool ChecksStampAfterWrite() const { return false; }
};

// What a directory's file system means for its listing.
struct DirectoryFs {
  const AttributeStore* Store = nullptr;
  // The directory read's d_ino is the inode a stat of the entry gives (ext2/3/4, XFS, Btrfs,
  // tmpfs); elsewhere each entry is asked with a stat at listing time.
  bool TrustsDirectoryInodes = false;
  // The kind was told; false where a call failed on the way (fstatfs, or the probe of a FUSE
  // daemon's attribute word), and the kind is a guess that a later look may correct.
  bool Decided = true;
  // Every change of an inode after a stat of it moves its change time (the multigrain stamps
  // of ext4, XFS, Btrfs and tmpfs, Linux 6.13): a change time seen again unmoved, to the
  // nanosecond, shows that nothing of the inode changed in between. Elsewhere a change within
  // the same clock tick can leave it as it was.
  bool FineChangeTimes = false;
};

// The file system of the directory (or entry) behind the handle: fstatfs, and for FUSE the
// mount's type in /proc/self/mountinfo and what the daemon answers.
DirectoryFs ClassifyFileSystem(int handle);

// The options of the super block of the mount that holds the handle's entry, as
// /proc/self/mountinfo gives them ("rw,fmask=0022,...,iocharset=utf8"); empty when unknown.
std::string MountOptions(int handle);

// The stores, one file each.
const AttributeStore& SambaStore();      // user.DOSATTRIB and the write bits: host_store_samba.cpp
const AttributeStore& FuseStore();       // the same, on a FUSE daemon that may ignore chmod
const AttributeStore& FatStore();        // vfat and msdos, the FAT ioctls: host_store_fat.cpp
const AttributeStore& ExfatStore();      // exfat, the write bits only: host_store_exfat.cpp
const AttributeStore& Ntfs3gStore();     // ntfs-3g, system.ntfs_attrib_be: host_store_ntfs.cpp
const AttributeStore& Ntfs3Store();      // ntfs3, system.ntfs_attrib
const AttributeStore& CifsStore();       // cifs, user.cifs.dosattrib: host_store_cifs.cpp

// A store that keeps the 32-bit Windows attribute word in one extended attribute (NTFS, SMB):
// read-only, hidden, system and archive are its low bits, and the rest of it is kept as it is.
class WindowsWordStore : public AttributeStore {
 public:
  WindowsWordStore(const char* name, const char* attribute, bool bigEndian)
      : name_(name), attribute_(attribute), bigEndian_(bigEndian) {}
  const char* Name() const override { return name_; }
  int Read(const EntryHandle& entry, FileType kind, std::optional<std::string>& value) const override;
  std::uint8_t Attributes(const HostAttributeState& state) const override;
  int Write(const EntryHandle& entry, const HostAttributeState& state, std::uint8_t word) const override;

 private:
  bool Decode(const std::optional<std::string>& value, std::uint32_t& word) const;
  const char* name_;
  const char* attribute_;
  bool bigEndian_;
};

// A Windows attribute word (NTFS, SMB) with its DOS bits (0x27) replaced by the word's, every
// other bit kept. NORMAL (0x80) stands only alone: it goes when a DOS bit is set, and a word
// left with nothing is NORMAL. Not 0: to SMB a word of 0 means "leave the attributes as they
// are", so the client would clear nothing.
std::uint32_t PatchWindowsWord(std::uint32_t stored, std::uint8_t word);

}  // namespace quillo::platform

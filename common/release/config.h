// The configuration record read from TIDE_PULL.INI: four integer settings and
// up to ten program slots, packed from slot 0 without gaps. It is filled once
// by Read_INI before a run starts and only read afterwards, so it needs no
// lock.
#ifndef TIDE_COMMON_RELEASE_CONFIG_H_
#define TIDE_COMMON_RELEASE_CONFIG_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/tls_options.h"

namespace tide {

inline constexpr char kIniFileName[] = "TIDE_PULL.INI";
inline constexpr int kMaxSlots = 10;

struct UpdaterSettings {
  int32_t must_have_dir_file = 0;
  int32_t process_ok_wait = 0;
  int32_t ftp_U_or_W = 1;
  int32_t download_try_count = 1;
  // Milliseconds the updater waits before each download attempt: it spares
  // a busy server a burst of requests, and costs that much per changed file.
  int32_t download_pause_ms = 200;
  // Connections that fetch a slot's changed files at once; 1 (the default)
  // is the one connection that fetched the list. Taken as 1 to
  // kMaxTransfers.
  int32_t transfers = 1;
  // The publisher's waits, in milliseconds: before each upload attempt, and
  // once after the AuditList is written (a negative value is none).
  int32_t upload_pause_ms = 200;
  int32_t list_pause_ms = 2000;
  // ignore_rollout (any value but empty or 0): this machine takes every
  // release at once, whatever share of the fleet it was published to.
  bool ignore_rollout = false;
};

inline constexpr int kMaxTransfers = 16;

struct ProgramSlot {
  std::string install_directory;  // always ends in the local separator
  std::string program_name;
  std::string check_file;
  std::string skip_file;
  // One server, or several mirrors of the same tree separated by ","
  // (SplitServerList); all share the slot's user, password and TLS settings.
  std::string ftp_server;
  std::string ftp_user;
  std::string ftp_password;
  // ftp_tls_N (any value but empty or 0 requires TLS) and
  // ftp_tls_fingerprint_N (a pinned certificate; implies TLS).
  TlsOptions tls;
  // public_key_N: the release signer's public key text. Empty: the slot takes
  // unsigned releases, as it always did.
  std::string public_key;
  // refuse_older_release_N (any value but empty or 0; with a public key
  // only): a verified release signed earlier than the newest one this slot
  // installed is refused (see Config::release_state_file).
  bool refuse_older_release = false;
  // whole_release_N (any value but empty or 0): the changed files are all
  // fetched and verified before any goes in, then moved in one journalled
  // pass; a release with a file that fails installs nothing.
  bool whole_release = false;
  // deltas_N (default: deltas of [SETUPS], itself on unless 0): changed
  // files may come as patches or compressed copies when the server has
  // them. Off: only the files themselves travel, as they always did.
  bool deltas = true;
};

struct Config {
  UpdaterSettings settings;
  std::array<ProgramSlot, kMaxSlots> slots;
  int slot_count = 0;
  // The publisher's own connection: ftp_tls and ftp_tls_fingerprint of
  // section [Tide_Push], read for the publisher only.
  TlsOptions publisher_tls;
  // The publisher's deltas of [Tide_Push] (on unless 0): patches and
  // compressed copies are made and uploaded beside the release.
  bool publisher_deltas = true;
  // Where the updater keeps, per slot, the release time of the newest
  // verified release it installed, beside the INI file: one state per
  // configuration file (ReleaseStateFileFor).
  std::filesystem::path release_state_file;
  // Why each slot that names an install folder or a program was left out
  // ("install_directory_3: no such folder: ..."), in slot order, for a
  // caller that tells the user; the run itself does not log them.
  std::vector<std::string> left_out;
};

inline constexpr char kReleaseStateFileName[] = "TIDE_PULL.STATE";

// The state file of the configuration file `ini_file`: TIDE_PULL.STATE
// beside TIDE_PULL.INI, as it always was; for any other name, that name
// followed by ".STATE", so that two configuration files in one folder never
// share their records.
std::filesystem::path ReleaseStateFileFor(const std::filesystem::path& ini_file);

// Which program reads the file: the updater reads the four settings and the
// slot table; the publisher only ftp_U_or_W, download_try_count, its two
// pauses and its TLS settings.
enum class IniForm { kUpdater, kPublisher };

// The servers of a server list: a text without "," is the one server as it
// stands (even empty); else the items between the commas, blanks around
// them trimmed, empty items left out (an all-empty list gives one empty
// server, which fails to connect like an empty value).
std::vector<std::string> SplitServerList(std::string_view servers);

// Reads `ini_file` under the Windows profile rules and returns the corrected
// record. A missing or unreadable file gives the defaults (0, 0, 1, 1, no
// slots); nothing is reported. Slot acceptance tests the file system now.
Config Read_INI(const std::filesystem::path& ini_file, IniForm form);

// TIDE_PULL.INI in the folder of the running executable.
std::filesystem::path IniPathBesideExecutable();

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_CONFIG_H_

/*
 * Turns an INI file into one Config record. Read_INI loads the file once, reads the settings that
 * belong to the calling form, corrects their ranges and then splits: the publisher returns with
 * its TLS and delta choices, while the updater goes on to build its slots. The slot loop depends
 * on the earlier steps, since it tests each entry against the corrected must_have_dir_file and
 * hands down the common deltas default. Server lists are stored as written; SplitServerList cuts
 * them up for whoever connects.
 */
#include "common/release/config.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "common/release/ini_reader.h"
#include "common/platform/os.h"
#include "common/release/path_mapping.h"
#include "common/base/text.h"

namespace tide {
namespace {

constexpr char kSetups[] = "SETUPS";
constexpr char kPrograms[] = "Tide_Pull";
constexpr char kPublisher[] = "Tide_Push";

bool FolderExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes an unreadable or malformed path count as "no folder" instead of
  // throwing out of Read_INI.
  return std::filesystem::is_directory(text::ToPath(path), ec);
}

// A folder of that name does not count as a file.
bool FileExists(const std::string& path) {
  std::error_code ec;
  // Follows links: a link to a folder is a folder here, and a dangling link is a missing file.
  const auto status = std::filesystem::status(text::ToPath(path), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// TLS is off only for a missing, empty or "0" value, so that a mistyped
// value never turns it off.
TlsOptions ReadTls(const IniReader& ini, const char* section,
                   const std::string& tls_key, const std::string& fingerprint_key) {
  TlsOptions tls;
  const std::string required = ini.ReadString(section, tls_key, "");
  // The comparison is textual, so "00" or "no" also requires TLS.
  tls.required = !required.empty() && required != "0";
  tls.fingerprint = ini.ReadString(section, fingerprint_key, "");
  return tls;
}

}  // namespace

std::vector<std::string> SplitServerList(std::string_view servers) {
  if (servers.find(',') == std::string_view::npos) return {std::string(servers)};
  std::vector<std::string> list;
  size_t begin = 0;
  // The bound is <= so that a trailing comma yields one last empty item at begin == size, which is
  // then dropped. "a,,b," has size 5: begin runs 0, 2, 3, 5 and stops at 6, leaving "a" and "b".
  while (begin <= servers.size()) {
    size_t end = servers.find(',', begin);
    if (end == std::string_view::npos) end = servers.size();
    std::string_view item = servers.substr(begin, end - begin);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) list.emplace_back(item);
    begin = end + 1;
  }
  // Callers can rely on at least one element.
  if (list.empty()) list.emplace_back();
  return list;
}

Config Read_INI(const std::filesystem::path& ini_file, IniForm form) {
  Config config;
  // Zeroes only the first four members; the pauses and transfers keep their defaults from the
  // header. The publisher never reads the first two, so they stay 0 for it.
  config.settings = UpdaterSettings{0, 0, 0, 0};
  const IniReader ini = IniReader::Load(ini_file);
  UpdaterSettings& settings = config.settings;

  if (form == IniForm::kUpdater) {
    settings.must_have_dir_file = ini.ReadInteger(kSetups, "must_have_dir_file", 0);
    settings.process_ok_wait = ini.ReadInteger(kSetups, "process_ok_wait", 0);
    settings.download_pause_ms =
        std::max(0, ini.ReadInteger(kSetups, "download_pause_ms", 200));
    const std::string ignore_rollout = ini.ReadString(kSetups, "ignore_rollout", "");
    settings.ignore_rollout = !ignore_rollout.empty() && ignore_rollout != "0";
    // 0 becomes 1 and 99 becomes 16.
    settings.transfers = std::clamp(ini.ReadInteger(kSetups, "transfers", 1), 1, kMaxTransfers);
  } else {
    settings.upload_pause_ms = std::max(0, ini.ReadInteger(kSetups, "upload_pause_ms", 200));
    settings.list_pause_ms = std::max(0, ini.ReadInteger(kSetups, "list_pause_ms", 2000));
  }
  settings.ftp_U_or_W = ini.ReadInteger(kSetups, "ftp_U_or_W", 1);
  settings.download_try_count = ini.ReadInteger(kSetups, "download_try_count", 1);

  // Negative values other than download_try_count's stay: the readers treat
  // them (must_have_dir_file acts as 0, process_ok_wait waits 0 ms,
  // ftp_U_or_W acts as 1).
  if (settings.must_have_dir_file > 1) settings.must_have_dir_file = 0;
  if (settings.ftp_U_or_W > 1) settings.ftp_U_or_W = 1;
  if (settings.download_try_count < 1) settings.download_try_count = 1;

  // Set before the publisher's early return, so both forms get it.
  config.release_state_file = ReleaseStateFileFor(ini_file);
  if (form != IniForm::kUpdater) {
    config.publisher_tls = ReadTls(ini, kPublisher, "ftp_tls", "ftp_tls_fingerprint");
    // Unlike the TLS keys, an empty value means on here.
    config.publisher_deltas = ini.ReadString(kPublisher, "deltas", "1") != "0";
    return config;
  }
  // Patches are on unless a value of 0 turns them off.
  const std::string deltas_default = ini.ReadString(kSetups, "deltas", "1") == "0" ? "0" : "1";

  for (int digit = 0; digit < kMaxSlots; ++digit) {
    const std::string d = std::to_string(digit);
    std::string install_directory = ini.ReadString(kPrograms, "install_directory_" + d, "");
    std::string program_name = ini.ReadString(kPrograms, "program_name_" + d, "");
    if (install_directory.empty()) {
      // A digit with neither folder nor program is simply unused and is not reported.
      if (!program_name.empty()) {
        config.left_out.push_back("program_name_" + d + "=" + program_name +
                                  " has no install_directory_" + d);
      }
      continue;
    }
    // The separator must be there before the checks below, which join folder and program name by
    // plain concatenation.
    if (install_directory.back() != kLocalSeparator) install_directory.push_back(kLocalSeparator);
    if (!FolderExists(install_directory)) {
      config.left_out.push_back("install_directory_" + d + ": no such folder: " +
                                install_directory);
      continue;
    }
    // With an empty program name the path is the folder itself, which FileExists rejects, so such
    // an entry is dropped too.
    if (settings.must_have_dir_file == 1 && !FileExists(install_directory + program_name)) {
      config.left_out.push_back("program_name_" + d + ": no such program: " +
                                install_directory + program_name + " (must_have_dir_file=1)");
      continue;
    }

    // Indexed by slot_count, not digit, which closes the gaps: if digits 0 and 1 are dropped,
    // digit 2 fills slot 0. The keys below still use the digit.
    ProgramSlot& slot = config.slots[config.slot_count];
    slot.install_directory = std::move(install_directory);
    slot.program_name = std::move(program_name);
    slot.check_file = ini.ReadString(kPrograms, "check_file_" + d, "");
    slot.skip_file = ini.ReadString(kPrograms, "skip_file_" + d, "");
    slot.ftp_server = ini.ReadString(kPrograms, "ftp_server_" + d, "");
    slot.ftp_user = ini.ReadString(kPrograms, "ftp_user_" + d, "");
    slot.ftp_password = ini.ReadString(kPrograms, "ftp_password_" + d, "");
    slot.tls = ReadTls(ini, kPrograms, "ftp_tls_" + d, "ftp_tls_fingerprint_" + d);
    slot.public_key = ini.ReadString(kPrograms, "public_key_" + d, "");
    // Off only for a missing, empty or "0" value, like ftp_tls_N.
    const std::string refuse_older = ini.ReadString(kPrograms, "refuse_older_release_" + d, "");
    slot.refuse_older_release = !refuse_older.empty() && refuse_older != "0";
    const std::string whole = ini.ReadString(kPrograms, "whole_release_" + d, "");
    slot.whole_release = !whole.empty() && whole != "0";
    // The slot's own key wins: deltas=0 with deltas_0=1 gives on.
    slot.deltas = ini.ReadString(kPrograms, "deltas_" + d, deltas_default) != "0";
    ++config.slot_count;
  }
  return config;
}

std::filesystem::path IniPathBesideExecutable() {
  return text::ToPath(os::ExecutablePath()).parent_path() / kIniFileName;
}

std::filesystem::path ReleaseStateFileFor(const std::filesystem::path& ini_file) {
  const std::filesystem::path name = ini_file.filename();
  if (name == kIniFileName) return ini_file.parent_path() / kReleaseStateFileName;
  std::filesystem::path state = ini_file;
  // += extends the file name itself, where /= would name a child: "Site.ini" becomes
  // "Site.ini.STATE".
  state += ".STATE";
  return state;
}

}  // namespace tide

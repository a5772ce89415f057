/*
 * Delivers a file in one upload call, leaving any error to the caller's retry loop.
 */
#include "publisher/file_delivery.h"

#include "common/net/ftp_client.h"

namespace tide::publisher {

void StoreWholeFile::Deliver(FtpClient& client, const std::string& local,
                             const RemoteLocation& remote) {
  // No separator is added here, so the directory must already end in one.
  client.Upload(local, remote.directory + remote.file_name);
}

}  // namespace tide::publisher

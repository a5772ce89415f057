// How one file of a release reaches its place on the server, in one
// attempt. The publish run decides which file goes where, enters its remote
// directory and counts the attempts; a way of delivery only moves the bytes
// and names the result on the server. Today there is one way, the file
// stored whole under its own name; another (a temporary name and a rename,
// a compressed copy or a patch beside the file) is one more implementation,
// and the run's steps stay as they are.
#ifndef TIDE_PUBLISHER_FILE_DELIVERY_H_
#define TIDE_PUBLISHER_FILE_DELIVERY_H_

#include <string>

#include "common/release/path_mapping.h"

namespace tide {
class FtpClient;
}

namespace tide::publisher {

class FileDelivery {
 public:
  virtual ~FileDelivery() = default;
  // One attempt to make the local file `local` stand at `remote` (its
  // directory followed by its file name is the full remote path; the
  // connection may stand in another folder). Throws Error when it fails;
  // the run then logs the attempt's failure and tries again. The client's
  // transfer events reach the run's gauge.
  virtual void Deliver(FtpClient& client, const std::string& local,
                       const RemoteLocation& remote) = 0;
};

// STOR of the whole file under its remote name, replacing what stood there.
class StoreWholeFile final : public FileDelivery {
 public:
  void Deliver(FtpClient& client, const std::string& local,
               const RemoteLocation& remote) override;
};

}  // namespace tide::publisher

#endif  // TIDE_PUBLISHER_FILE_DELIVERY_H_

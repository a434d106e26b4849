// Fetching the feed and the archive over HTTP with Qt's network module. Plain http only goes
// to this Mac itself (localhost, 127.0.0.0/8, ::1), everything else must be https; redirects
// are held to the same rule.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/result.h"

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace macsim::updates {

// Success when `url` may carry an update: https, or http to a loopback host.
foundation::Status checkTransport(const QUrl& url);

// `reference` (absolute, or relative to `base`) resolved and checked with checkTransport.
foundation::Result<QUrl> resolveUpdateURL(const QUrl& base, const std::string& reference);

struct FetchLimits {
  std::uint64_t maxBytes = 0;               // a longer body is refused as soon as it shows
  std::optional<std::uint64_t> exactBytes;  // the body must be exactly this long
};

// One GET. `done` is called once, on the thread of `network`, with success and the body (kept
// in memory, or written to `sink` when one is given), or with the failure in words; never
// after cancel() or the Fetch's destruction.
class Fetch : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(foundation::Status, const QByteArray& body)>;
  using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

  Fetch(QNetworkAccessManager& network, const QUrl& url, FetchLimits limits, QFile* sink, Done done,
        Progress progress = {}, QObject* parent = nullptr);
  ~Fetch() override;
  void cancel();

 private:
  void readAvailable();
  void finish();
  void stop(std::string failure);

  FetchLimits limits_;
  QFile* sink_;
  Done done_;
  Progress progress_;
  QPointer<QNetworkReply> reply_;
  QByteArray body_;
  std::uint64_t received_ = 0;
  std::string failure_;
  bool finished_ = false;
};

}  // namespace macsim::updates

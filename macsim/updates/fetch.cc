#include "macsim/updates/fetch.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace macsim::updates {

namespace {

constexpr int maxRedirects = 5;
constexpr int transferTimeoutMs = 60000;

bool loopbackHost(const QString& host) {
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

foundation::Status checkTransport(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty())
    return foundation::fail("“" + text(url.toString()) + "” is no valid address");
  if (url.scheme() == "https") return {};
  if (url.scheme() == "http" && loopbackHost(url.host())) return {};
  return foundation::fail("“" + text(url.toDisplayString()) +
                          "” isn’t a secure address (updates come over https, or over http only "
                          "from this Mac itself)");
}

foundation::Result<QUrl> resolveUpdateURL(const QUrl& base, const std::string& reference) {
  const QUrl relative(QString::fromStdString(reference), QUrl::StrictMode);
  if (!relative.isValid()) return foundation::fail("“" + reference + "” is no valid address");
  const QUrl url = base.resolved(relative);
  if (auto status = checkTransport(url); !status) return foundation::fail(status.error());
  return url;
}

Fetch::Fetch(QNetworkAccessManager& network, const QUrl& url, FetchLimits limits, QFile* sink,
             Done done, Progress progress, QObject* parent)
    : QObject(parent), limits_(limits), sink_(sink), done_(std::move(done)), progress_(std::move(progress)) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(maxRedirects);
  request.setTransferTimeout(transferTimeoutMs);
  // The bytes as stored: the signature is over them, not over a decompressed copy.
  request.setRawHeader("Accept-Encoding", "identity");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  if (loopbackHost(url.host())) network.setProxy(QNetworkProxy::NoProxy);
  reply_ = network.get(request);
  connect(reply_, &QNetworkReply::redirected, this, [this](const QUrl& target) {
    if (auto status = checkTransport(target); !status) return stop("it was redirected: " + status.error());
    emit reply_->redirectAllowed();
  });
  connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    bool ok = false;
    const qlonglong announced = length.toLongLong(&ok);
    if (ok && announced >= 0 && static_cast<std::uint64_t>(announced) > limits_.maxBytes)
      stop("it is larger than " + std::to_string(limits_.maxBytes) + " bytes");
  });
  connect(reply_, &QNetworkReply::readyRead, this, &Fetch::readAvailable);
  connect(reply_, &QNetworkReply::finished, this, &Fetch::finish);
}

Fetch::~Fetch() { cancel(); }

void Fetch::cancel() {
  finished_ = true;
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
    reply_->deleteLater();
  }
}

void Fetch::stop(std::string failure) {
  if (failure_.empty()) failure_ = std::move(failure);
  if (reply_) reply_->abort();  // finished follows
}

void Fetch::readAvailable() {
  if (!reply_ || !failure_.empty()) return;
  const QByteArray chunk = reply_->readAll();
  received_ += static_cast<std::uint64_t>(chunk.size());
  if (received_ > limits_.maxBytes)
    return stop("it is larger than " + std::to_string(limits_.maxBytes) + " bytes");
  if (sink_ != nullptr) {
    if (sink_->write(chunk) != chunk.size()) return stop("it could not be saved: " + text(sink_->errorString()));
  } else {
    body_.append(chunk);
  }
  if (progress_) progress_(received_, limits_.exactBytes.value_or(0));
}

void Fetch::finish() {
  if (finished_ || !reply_) return;
  readAvailable();
  finished_ = true;
  const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto error = reply_->error();
  const QString errorText = reply_->errorString();
  reply_->deleteLater();
  foundation::Status outcome;
  if (!failure_.empty()) {
    outcome = foundation::fail(failure_);
  } else if (status != 0 && status != 200) {
    outcome = foundation::fail("the server answered with HTTP status " + std::to_string(status));
  } else if (limits_.exactBytes && status == 200 && received_ < *limits_.exactBytes) {
    outcome = foundation::fail("it ended after " + std::to_string(received_) + " of " +
                               std::to_string(*limits_.exactBytes) + " bytes");
  } else if (error != QNetworkReply::NoError) {
    outcome = foundation::fail(text(errorText));
  } else if (limits_.exactBytes && received_ != *limits_.exactBytes) {
    outcome = foundation::fail("it holds " + std::to_string(received_) + " bytes instead of " +
                               std::to_string(*limits_.exactBytes));
  }
  if (sink_ != nullptr && outcome.ok() && !sink_->flush())
    outcome = foundation::fail("it could not be saved: " + text(sink_->errorString()));
  auto done = std::move(done_);
  if (done) done(outcome, body_);
}

}  // namespace macsim::updates

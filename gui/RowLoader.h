#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gui/ListViewKeyModel.h"

namespace mivel {

class MessagePresenter;

// Builds a list's rows on a worker thread and hands them over on the window's thread, so that
// reading 30,000 keys never stalls the window. One build runs at a time: one asked meanwhile
// runs when it ends (only the last one asked). A build that throws is shown as a refused
// request.
class RowLoader : public QObject {
  Q_OBJECT
 public:
  explicit RowLoader(QObject* parent = nullptr);
  // Waits for a build that runs: it may read what its page's owner holds.
  ~RowLoader() override;

  void setPresenter(MessagePresenter& presenter) { presenter_ = &presenter; }

  // build runs on a worker thread (it must capture what it reads by value, or read the
  // engine's tables, which lock); take runs on this object's thread with what it made.
  template <class T>
  void load(std::function<T()> build, std::function<void(T)> take) {
    auto made = std::make_shared<std::optional<T>>();
    start(Job{[build = std::move(build), made] { made->emplace(build()); },
              [take = std::move(take), made] { take(std::move(**made)); },
              {}});
  }
  // Rows for a model: built on a worker and compared there with what the model holds when the
  // build starts (a build that waited its turn sees the rows of the one before). take gets the
  // refresh on this object's thread, to merge or drop; what is left in it, the rows the model
  // let go among them, is freed on a worker.
  void loadRows(ListViewKeyModel& model, std::function<std::vector<ListViewKeyItem>()> build,
                std::function<void(ListViewKeyModel::Refresh&)> take);
  // A build runs or waits.
  bool busy() const { return running_ || pending_.has_value(); }
  // Before the engine's tables close: waits for a build that runs and takes no more.
  void stop();

 signals:
  // The last build was taken and none waits.
  void settled();

 private:
  struct Job {
    std::function<void()> build;
    std::function<void()> take;
    std::function<void()> begin;  // on this object's thread, as the build starts
  };
  void start(Job job);
  void run(Job job);
  void finished();

  MessagePresenter* presenter_ = nullptr;
  QFutureWatcher<void> watcher_;
  bool running_ = false;
  std::function<void()> take_;
  std::shared_ptr<std::exception_ptr> failure_;
  std::optional<Job> pending_;
  bool stopped_ = false;
};

}  // namespace mivel

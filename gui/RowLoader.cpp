#include "gui/RowLoader.h"

#include <QtConcurrent/QtConcurrent>

#include "gui/MessagePresenter.h"

namespace mivel {

RowLoader::RowLoader(QObject* parent) : QObject(parent) {
  connect(&watcher_, &QFutureWatcher<void>::finished, this, &RowLoader::finished);
}

RowLoader::~RowLoader() {
  watcher_.disconnect(this);
  watcher_.waitForFinished();
}

void RowLoader::stop() {
  stopped_ = true;
  pending_.reset();
  watcher_.waitForFinished();
}

void RowLoader::start(std::function<void()> build, std::function<void()> take) {
  if (stopped_) return;
  Job job{std::move(build), std::move(take)};
  if (running_) {
    pending_ = std::move(job);
    return;
  }
  run(std::move(job));
}

void RowLoader::run(Job job) {
  running_ = true;
  take_ = std::move(job.take);
  auto failure = std::make_shared<std::exception_ptr>();
  failure_ = failure;
  watcher_.setFuture(QtConcurrent::run([build = std::move(job.build), failure] {
    try {
      build();
    } catch (...) {
      *failure = std::current_exception();
    }
  }));
}

void RowLoader::finished() {
  running_ = false;
  if (stopped_) return;
  std::function<void()> take = std::move(take_);
  take_ = nullptr;
  const std::exception_ptr failure = *failure_;
  if (failure) {
    if (presenter_ != nullptr) attempt(*presenter_, [&] { std::rethrow_exception(failure); });
  } else if (take) {
    take();
  }
  if (pending_) {
    Job next = std::move(*pending_);
    pending_.reset();
    run(std::move(next));
  } else {
    emit settled();
  }
}

}  // namespace mivel

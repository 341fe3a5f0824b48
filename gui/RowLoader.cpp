/*
 * Runs row builds on Qt's global thread pool through one QFutureWatcher and hands each result over
 * on this object's thread. start parks a job behind a running one, keeping only the newest in
 * pending_. run calls begin, keeps take in take_ and lets the worker store any exception in a slot
 * shared with finished. finished, wired to the watcher, either shows the failure or calls take,
 * then runs the parked job or emits settled. stop and the destructor both wait for the running
 * future, so that no build outlives what it reads.
 */
#include "gui/RowLoader.h"

#include <QtConcurrent/QtConcurrent>

#include "gui/MessagePresenter.h"

namespace mivel {

RowLoader::RowLoader(QObject* parent) : QObject(parent) {
  connect(&watcher_, &QFutureWatcher<void>::finished, this, &RowLoader::finished);
}

RowLoader::~RowLoader() {
  // Disconnecting first keeps finished from being delivered to an object that is being destroyed
  // while the wait completes.
  watcher_.disconnect(this);
  watcher_.waitForFinished();
}

void RowLoader::stop() {
  stopped_ = true;
  // With stopped_ set and the parked job dropped, finished returns at once and start accepts
  // nothing more.
  pending_.reset();
  watcher_.waitForFinished();
}

void RowLoader::loadRows(ListViewKeyModel& model,
                         std::function<std::vector<ListViewKeyItem>()> build,
                         std::function<void(ListViewKeyModel::Refresh&)> take) {
  struct State {
    std::shared_ptr<const ListViewKeyModel::Content> base;
    int column = -1;
    Qt::SortOrder order = Qt::AscendingOrder;
    std::optional<ListViewKeyModel::Refresh> refresh;
  };
  auto state = std::make_shared<State>();
  Job job;
  // begin reads the model only when the job really runs, not when it is parked, so a job that
  // waited compares against the rows the one before it left.
  job.begin = [state, &model] {
    state->base = model.content();
    state->column = model.sortColumn();
    state->order = model.sortOrder();
  };
  job.build = [state, build = std::move(build)] {
    state->refresh.emplace(
        ListViewKeyModel::prepare(build(), std::move(state->base), state->column, state->order));
  };
  job.take = [state, take = std::move(take)] { take(*state->refresh); };
  start(std::move(job));
}

void RowLoader::start(Job job) {
  if (stopped_) return;
  if (running_) {
    pending_ = std::move(job);
    return;
  }
  run(std::move(job));
}

void RowLoader::run(Job job) {
  running_ = true;
  if (job.begin) job.begin();
  take_ = std::move(job.take);
  // Each run gets its own failure slot, so finished reads only the exception its own build stored.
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
  // take_ is emptied before the call, so a take that starts another load finds no stale take left
  // over from this one.
  std::function<void()> take = std::move(take_);
  take_ = nullptr;
  const std::exception_ptr failure = *failure_;
  if (failure) {
    if (presenter_ != nullptr) attempt(*presenter_, [&] { std::rethrow_exception(failure); });
  } else if (take) {
    take();
  }
  // What the take left (30,000 rows a model let go) is freed off this thread.
  if (take)
    QThreadPool::globalInstance()->start([spent = std::move(take)]() mutable { spent = nullptr; });
  // Only the newest parked job runs; settled is emitted only when nothing is parked.
  if (pending_) {
    Job next = std::move(*pending_);
    pending_.reset();
    run(std::move(next));
  } else {
    emit settled();
  }
}

}  // namespace mivel

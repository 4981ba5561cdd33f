/*
 * Talks to an Ollama server over HTTP: picks the server address from OLLAMA_HOST, lists the
 * installed non-embedding models, and runs one prompt through /api/generate. A run first rejects a
 * prompt whose estimated size does not fit the context. It then sends one non-streaming request on
 * a worker thread while the calling thread waits on the injected clock for the request to end, for
 * the run's deadline or for a shutdown. An unfinished request is aborted and the thread joined,
 * and every outcome becomes the answer text or a readable error.
 */
#include "provider/ollama.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include "util/http.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tw {

namespace {

// Tokens kept free above the prompt estimate: with the default 16384-token context, a prompt
// estimated at up to 15360 tokens is accepted.
constexpr std::uint64_t kFreeTokens = 1024;
constexpr const char* kAnswerTooLarge = "la respuesta de Ollama supera el límite de 16 MiB";

// The HTTP time limit for a run; the run's own deadline (on the injected
// clock) normally ends the request first, this only backs it up.
std::chrono::milliseconds request_limit(std::uint64_t timeout_secs) {
  // Capping at one year keeps secs * 1000 far from overflow, and the max turns a zero time-out
  // into 1 ms.
  constexpr std::uint64_t kMaxSecs = 365ull * 24 * 3600;
  std::uint64_t secs = std::min(timeout_secs, kMaxSecs);
  return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(secs * 1000));
}

// A missing or non-unsigned count reads as 0, which never trips the full-context check.
std::uint64_t prompt_eval_count(const json& answer) {
  if (!answer.is_object()) return 0;
  auto count = answer.find("prompt_eval_count");
  if (count == answer.end() || !count->is_number_unsigned()) return 0;
  return count->get<std::uint64_t>();
}

// An answer the run could not read: a failed turn, never a pass, or the
// agent would look done to its leader without having said anything.
constexpr const char* kUnreadableAnswer = "Ollama: respuesta ilegible.";

// `answer` is the parsed body, or no value when the body was cut short or is
// not JSON.
std::expected<std::string, std::string> map_answer(long status, const std::optional<json>& answer,
                                                   std::uint32_t context_tokens) {
  // Checks run in this order: an "error" string in the body wins over any status, so 500 with
  // {"error":"x"} gives "Ollama: x"; a non-2xx status without one gives "Ollama: HTTP 500"; only
  // after that are an unreadable body, a full context and a missing "response" told apart.
  const bool object = answer && answer->is_object();
  if (object) {
    auto error = answer->find("error");
    if (error != answer->end() && error->is_string()) {
      return std::unexpected("Ollama: " + error->get<std::string>());
    }
  }
  if (status < 200 || status > 299) {
    return std::unexpected("Ollama: HTTP " + std::to_string(status));
  }
  if (!object) return std::unexpected(kUnreadableAnswer);
  // A prompt count that reaches the context size, such as 16384 of 16384, means the prompt filled
  // the whole context, so the answer is refused.
  if (prompt_eval_count(*answer) >= context_tokens) {
    return std::unexpected("el prompt llenó el contexto de " + std::to_string(context_tokens) +
                           " tokens");
  }
  auto response = answer->find("response");
  if (response == answer->end() || !response->is_string()) {
    return std::unexpected(kUnreadableAnswer);
  }
  return response->get<std::string>();
}

}  // namespace

std::string ollama_base_url() {
  const char* value = std::getenv("OLLAMA_HOST");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return kDefaultOllamaBase;
}

std::string ollama_run_base(std::string_view base) {
  if (base.starts_with("http")) return std::string(base);
  return "http://" + std::string(base);
}

std::optional<std::vector<std::string>> ollama_models(std::string_view base,
                                                      std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(base) + "/api/tags";
  request.timeout = timeout;
  // The status is not checked: a 500 whose body lists models still counts.
  auto answer = http_request(request);
  if (!answer) return std::nullopt;
  auto parsed = json_parse(answer->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto models = parsed->find("models");
  if (models == parsed->end() || !models->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const json& model : *models) {
    if (!model.is_object()) continue;
    auto name = model.find("name");
    if (name == model.end() || !name->is_string()) continue;
    std::string text = name->get<std::string>();
    // The "embed" test is case-sensitive, and an entry without a string name is skipped rather
    // than failing the whole list.
    if (text.find("embed") != std::string::npos) continue;
    names.push_back(std::move(text));
  }
  return names;
}

std::expected<std::string, std::string> run_ollama(const OllamaInvocation& invocation,
                                                   std::string_view prompt,
                                                   std::uint64_t timeout_secs,
                                                   const ProviderRunContext& context) {
  if (context.shutdown.should_stop()) return std::unexpected(kRunInterruptedMessage);
  const std::string base = ollama_run_base(ollama_base_url());

  // About 3.3 characters per token: 33000 characters give 10000 tokens, and 10000 + 1024 fits a
  // 16384 context.
  const std::uint64_t estimate = static_cast<std::uint64_t>(count_chars(prompt)) * 10 / 33;
  if (estimate + kFreeTokens > invocation.context_tokens) {
    return std::unexpected("el prompt (~" + std::to_string(estimate) +
                           " tokens) no cabe en el contexto de " +
                           std::to_string(invocation.context_tokens) + "; adjunta menos archivos");
  }

  json body = {{"model", invocation.model},
               {"options", {{"num_ctx", invocation.context_tokens}, {"temperature", 0.3}}},
               {"prompt", std::string(prompt)},
               {"stream", false},
               {"think", false}};
  std::string_view trimmed_base = base;
  while (trimmed_base.ends_with('/')) trimmed_base.remove_suffix(1);

  HttpRequest request;
  request.method = "POST";
  request.url = std::string(trimmed_base) + "/api/generate";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json_dump(body);
  request.timeout = request_limit(timeout_secs);
  request.max_body_bytes = kMaxOllamaAnswerBytes;
  StopSender abort;
  // abort lets the waiting thread cut the request short when it stops waiting.
  request.abort = abort.signal();

  // The request runs on a thread of its own so that the run's time-out and
  // the shutdown token are waited for on the injected clock.
  StopSender wake;
  std::atomic<bool> finished{false};
  std::optional<std::expected<HttpResponse, HttpError>> result;
  const Clock::time_point deadline = deadline_after(context.clock->now(), timeout_secs);
  // result and finished are shared with the worker; an exception escaping a std::thread would end
  // the program, so it is turned into a transport error.
  std::thread worker([&] {
    try {
      result = http_request(request);
    } catch (const std::exception& e) {
      result = std::unexpected(HttpError{HttpErrorKind::transport, e.what(), {}});
    }
    // Set before the wake, so once completion wakes the waiter, finished already reads true.
    finished = true;
    wake.stop();
  });
  bool woken;
  {
    auto on_shutdown = context.shutdown.on_change([&wake] { wake.stop(); });
    woken = context.clock->wait_until(wake.signal(), deadline);
  }
  bool completed = finished.load();
  if (!completed) abort.stop();
  // The worker holds references to these locals, so it is always joined, after an abort when it
  // had not finished.
  worker.join();
  if (!completed) {
    // Not woken means the deadline passed; woken without a finished request means a shutdown.
    if (!woken) return std::unexpected(timeout_message(timeout_secs));
    return std::unexpected(kRunInterruptedMessage);
  }

  if (!*result) {
    const HttpError& error = result->error();
    switch (error.kind) {
      case HttpErrorKind::timeout:
        return std::unexpected(timeout_message(timeout_secs));
      case HttpErrorKind::too_large:
        return std::unexpected(kAnswerTooLarge);
      case HttpErrorKind::aborted:
        return std::unexpected(kRunInterruptedMessage);
      default:
        // An answer whose body broke off is not read at all.
        if (error.partial.status != 0) {
          return map_answer(error.partial.status, std::nullopt, invocation.context_tokens);
        }
        return std::unexpected("Ollama no responde en " + base + " (¿está iniciado?)");
    }
  }
  auto parsed = json_parse((*result)->body);
  return map_answer((*result)->status,
                    parsed ? std::optional<json>(std::move(*parsed)) : std::nullopt,
                    invocation.context_tokens);
}

}  // namespace tw

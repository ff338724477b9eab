// Private to serve/. The Kubernetes API as a bundle answers it: one request
// in, one answer out, without any HTTP library (serve.cc puts it on the
// wire). Every answer is read-only; bodies that grow with the bundle are
// streamed in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "serve/store.h"

namespace meshgather {

struct ApiRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::multimap<std::string, std::string> query;
  std::string accept;
  std::string authorization;

  std::string Param(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? "" : it->second;
  }
  bool HasParam(const std::string& key) const { return query.count(key) != 0; }
};

struct ApiReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When set, the body comes in pieces instead: each call appends the next
  // piece to `*out` and returns false after the last one.
  std::function<bool(std::string* out)> stream;
};

class Api {
 public:
  Api(const BundleIndex& index, std::string token, std::string bundle_name)
      : index_(index), token_(std::move(token)), bundle_name_(std::move(bundle_name)) {}

  ApiReply Handle(const ApiRequest& req) const;

 private:
  ApiReply Route(const ApiRequest& req) const;
  ApiReply Discovery(const ApiRequest& req, bool core) const;
  ApiReply ResourceList(const std::string& group, const std::string& version) const;
  ApiReply Resource(const ApiRequest& req, const std::string& group, const std::string& version,
                    const std::string& ns, const std::string& plural, const std::string& name,
                    const std::string& sub) const;
  ApiReply List(const ApiRequest& req, const ServedType& type, const std::string& ns) const;
  ApiReply Get(const ApiRequest& req, const ServedType& type, const std::string& ns,
               const std::string& name) const;
  ApiReply Log(const ApiRequest& req, const std::string& ns, const std::string& pod) const;
  // What the bundle holds of `type` in namespaces, for messages.
  std::string HeldNamespaces(const ServedType& type) const;
  bool HoldsNamespace(const ServedType& type, const std::string& ns) const;
  // Finds the object; false when the bundle does not hold it.
  bool FindObject(const ServedType& type, const std::string& ns, const std::string& name,
                  std::string* json) const;

  const BundleIndex& index_;
  std::string token_;
  std::string bundle_name_;
};

// A Status answer (kind Status, apiVersion v1) with `code` and `reason`.
ApiReply StatusReply(int code, const std::string& reason, const std::string& message,
                     const std::string& details_json = "");

}  // namespace meshgather

"""The cluster content that the simulated API server serves.

A Mesh holds resource types (with their served versions and discovery
details), the objects of each type, and the container logs.  Meshes come from
builders: "small" (the demo mesh), "empty" (core only), "gen" (sized by the
generator options) or a JSON file (see README.md).
"""

import hashlib
import json
import os
import time

import loggen

CREATED = 1796889600  # 2026-12-10T08:00:00Z


def ts(offset=0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(CREATED + offset))


def uid(*parts):
    h = hashlib.md5("/".join(parts).encode()).hexdigest()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:32])


ALL_VERBS = ["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"]


class RType:
    """One resource type: its name, kind, scope and served versions."""

    def __init__(self, group, resource, kind, versions, namespaced=True, singular=None,
                 short=(), categories=(), subresources=(), verbs=None, builtin=False,
                 list_kind=None):
        self.group = group
        self.resource = resource
        self.kind = kind
        self.versions = list(versions)
        self.namespaced = namespaced
        self.singular = singular if singular is not None else kind.lower()
        self.short = list(short)
        self.categories = list(categories)
        # (name, kind, verbs, group, version): group/version None = the type's own.
        self.subresources = [s if len(s) == 5 else (s[0], s[1], s[2], None, None)
                             for s in subresources]
        self.verbs = verbs or ALL_VERBS
        self.builtin = builtin
        self.list_kind = list_kind or kind + "List"
        self.store = ListStore(resource if group == "" else "%s.%s" % (resource, group))


class ListStore:
    """Objects kept in memory, in insertion order."""

    def __init__(self, what="objects"):
        self.what = what
        self.items = []  # (namespace, object)
        self.by_name = {}

    def add(self, ns, obj):
        md = obj.get("metadata") if isinstance(obj, dict) else None
        name = md.get("name") if isinstance(md, dict) else None
        if isinstance(name, str):
            # A real server keeps one object per namespace and name.
            if (ns, name) in self.by_name:
                raise ValueError("%s: two objects named %s%s" % (self.what, ns + "/" if ns else "", name))
            self.by_name[(ns, name)] = obj
        self.items.append((ns, obj))

    def iter(self, ns):
        for ons, obj in self.items:
            if ns is None or ons == ns:
                yield obj

    def get(self, ns, name):
        return self.by_name.get((ns, name))

    def count(self):
        return len(self.items)


class GenStore:
    """Objects made on demand from their index: item i lives in namespaces[i % n]."""

    def __init__(self, count, namespaces, make, name_of):
        self.n = count
        self.namespaces = namespaces
        self.make = make
        self.name_of = name_of
        self._index = None

    def iter(self, ns):
        nss = self.namespaces
        for i in range(self.n):
            ons = nss[i % len(nss)] if nss else None
            if ns is None or ons == ns:
                yield self.make(i)

    def get(self, ns, name):
        if self._index is None:
            nss = self.namespaces
            self._index = {(nss[i % len(nss)] if nss else None, self.name_of(i)): i
                           for i in range(self.n)}
        i = self._index.get((ns, name))
        return None if i is None else self.make(i)

    def count(self):
        return self.n


class Mesh:
    def __init__(self, name):
        self.name = name
        self.groups = {}  # group -> versions in preference order
        self.types = {}  # (group, resource) -> RType
        self.aggregated = True
        # (ns, pod, container) -> log spec: bytes | ("gen", style, seed, size)
        #   | ("error", code, reason, message) | ("status", code)
        self.logs = {}
        self.default_log_bytes = 2048
        self.log_fn = None  # optional (ns, pod, container) -> spec
        # "<group|core>/<version>[/namespaces/<ns>]/<resource>" -> file whose
        # bytes answer that list request verbatim.
        self.raw_lists = {}
        # Answers larger than this many bytes are gzip-compressed for clients
        # that accept it (a real server's threshold); None: never.
        self.gzip_threshold = 128 * 1024

    def add_type(self, t):
        versions = self.groups.setdefault(t.group, [])
        for v in t.versions:
            if v not in versions:
                versions.append(v)
        self.types[(t.group, t.resource)] = t
        return t

    def set_group_order(self, group, versions):
        self.groups[group] = list(versions)

    def type(self, group, resource):
        return self.types.get((group, resource))

    def types_in(self, group, version):
        return [t for (g, _), t in self.types.items() if g == group and version in t.versions]

    def find_kind(self, group, kind):
        for (g, _), t in self.types.items():
            if g == group and t.kind == kind:
                return t
        return None

    def add(self, obj, resource=None, namespace=None):
        """Stores `obj` under its apiVersion/kind (or the given resource of the core group)."""
        api = obj.get("apiVersion", "v1")
        group = api.split("/")[0] if "/" in api else ""
        t = self.type(group, resource) if resource else self.find_kind(group, obj.get("kind"))
        if t is None:
            raise ValueError("no type for %s %s" % (api, obj.get("kind")))
        if namespace is None:
            namespace = (obj.get("metadata") or {}).get("namespace") if t.namespaced else None
        if t.builtin:
            obj.pop("apiVersion", None)
            obj.pop("kind", None)
        t.store.add(namespace, obj)
        return obj

    def log_spec(self, ns, pod, container):
        spec = self.logs.get((ns, pod, container))
        if spec is None and self.log_fn:
            spec = self.log_fn(ns, pod, container)
        if spec is None:
            spec = ("gen", loggen.style_for(container), "%s/%s/%s" % (ns, pod, container),
                    self.default_log_bytes)
        return spec


def log_blocks(spec, limit=None):
    """The bytes of a log spec, as an iterator of blocks, and its size."""
    if isinstance(spec, bytes):
        data = spec if limit is None else spec[:limit]
        return len(data), iter([data] if data else [])
    _, style, seed, size = spec
    if limit is not None and limit < size:
        gen = loggen.generate(style, seed, size)

        def cut():
            left = limit
            for b in gen:
                if left <= 0:
                    return
                yield b[:left]
                left -= len(b)
        return limit, cut()
    return size, loggen.generate(style, seed, size)


def parse_log_spec(v):
    if isinstance(v, str):
        return v.encode()
    if isinstance(v, dict):
        if "generate" in v:
            return ("gen", v.get("style", "app"), v.get("seed", "seed"), int(v["generate"]))
        if "error" in v:
            e = v["error"]
            return ("error", int(e.get("code", 400)), e.get("reason", "BadRequest"), e.get("message", ""))
        if "status" in v:
            return ("status", int(v["status"]))
        if "text" in v:
            return v["text"].encode()
    raise ValueError("bad log spec %r" % (v,))


# ---------------------------------------------------------------------------
# Resource type catalogue

def core_types(mesh):
    c = mesh.add_type
    c(RType("", "bindings", "Binding", ["v1"], verbs=["create"], builtin=True))
    c(RType("", "componentstatuses", "ComponentStatus", ["v1"], namespaced=False, short=["cs"],
            verbs=["get", "list"], builtin=True))
    c(RType("", "configmaps", "ConfigMap", ["v1"], short=["cm"], builtin=True))
    c(RType("", "endpoints", "Endpoints", ["v1"], singular="endpoints", short=["ep"], builtin=True))
    c(RType("", "events", "Event", ["v1"], short=["ev"], builtin=True))
    c(RType("", "namespaces", "Namespace", ["v1"], namespaced=False, short=["ns"],
            subresources=[("finalize", "Namespace", ["update"]), ("status", "Namespace", ["get", "patch", "update"])],
            verbs=["create", "delete", "get", "list", "patch", "update", "watch"], builtin=True))
    c(RType("", "nodes", "Node", ["v1"], namespaced=False, short=["no"],
            subresources=[("proxy", "NodeProxyOptions", ["create", "delete", "get", "patch", "update"]),
                          ("status", "Node", ["get", "patch", "update"])], builtin=True))
    c(RType("", "limitranges", "LimitRange", ["v1"], short=["limits"], builtin=True))
    c(RType("", "persistentvolumes", "PersistentVolume", ["v1"], namespaced=False, short=["pv"],
            subresources=[("status", "PersistentVolume", ["get", "patch", "update"])], builtin=True))
    c(RType("", "podtemplates", "PodTemplate", ["v1"], builtin=True))
    c(RType("", "replicationcontrollers", "ReplicationController", ["v1"], short=["rc"], categories=["all"],
            subresources=[("scale", "Scale", ["get", "patch", "update"], "autoscaling", "v1"),
                          ("status", "ReplicationController", ["get", "patch", "update"])], builtin=True))
    c(RType("", "resourcequotas", "ResourceQuota", ["v1"], short=["quota"],
            subresources=[("status", "ResourceQuota", ["get", "patch", "update"])], builtin=True))
    c(RType("", "persistentvolumeclaims", "PersistentVolumeClaim", ["v1"], short=["pvc"],
            subresources=[("status", "PersistentVolumeClaim", ["get", "patch", "update"])], builtin=True))
    c(RType("", "pods", "Pod", ["v1"], short=["po"], categories=["all"], builtin=True, subresources=[
        ("attach", "PodAttachOptions", ["create", "get"]),
        ("binding", "Binding", ["create"]),
        ("ephemeralcontainers", "Pod", ["get", "patch", "update"]),
        ("eviction", "Eviction", ["create"], "policy", "v1"),
        ("exec", "PodExecOptions", ["create", "get"]),
        ("log", "Pod", ["get"]),
        ("portforward", "PodPortForwardOptions", ["create", "get"]),
        ("proxy", "PodProxyOptions", ["create", "delete", "get", "patch", "update"]),
        ("status", "Pod", ["get", "patch", "update"]),
    ]))
    c(RType("", "secrets", "Secret", ["v1"], builtin=True))
    c(RType("", "serviceaccounts", "ServiceAccount", ["v1"], short=["sa"],
            subresources=[("token", "TokenRequest", ["create"], "authentication.k8s.io", "v1")], builtin=True))
    c(RType("", "services", "Service", ["v1"], short=["svc"], categories=["all"], builtin=True,
            subresources=[("proxy", "ServiceProxyOptions", ["create", "delete", "get", "patch", "update"]),
                          ("status", "Service", ["get", "patch", "update"])]))
    for r, k, short in [("deployments", "Deployment", ["deploy"]), ("daemonsets", "DaemonSet", ["ds"]),
                        ("replicasets", "ReplicaSet", ["rs"]), ("statefulsets", "StatefulSet", ["sts"])]:
        c(RType("apps", r, k, ["v1"], short=short, categories=["all"], builtin=True,
                subresources=[("status", k, ["get", "patch", "update"])]))
    c(RType("batch", "jobs", "Job", ["v1"], categories=["all"], builtin=True,
            subresources=[("status", "Job", ["get", "patch", "update"])]))
    for r, k, namespaced in [("clusterroles", "ClusterRole", False), ("clusterrolebindings", "ClusterRoleBinding", False),
                             ("roles", "Role", True), ("rolebindings", "RoleBinding", True)]:
        c(RType("rbac.authorization.k8s.io", r, k, ["v1"], namespaced=namespaced, builtin=True))
    c(RType("apiextensions.k8s.io", "customresourcedefinitions", "CustomResourceDefinition", ["v1"],
            namespaced=False, short=["crd", "crds"], categories=["api-extensions"], builtin=True,
            subresources=[("status", "CustomResourceDefinition", ["get", "patch", "update"])]))


# (group, resource, kind, versions (preferred first), namespaced, shortNames, categories)
ISTIO_TYPES = [
    ("extensions.istio.io", "wasmplugins", "WasmPlugin", ["v1alpha1"], True, [], ["istio-io", "extensions-istio-io"]),
    ("networking.istio.io", "destinationrules", "DestinationRule", ["v1", "v1beta1", "v1alpha3"], True, ["dr"], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "envoyfilters", "EnvoyFilter", ["v1alpha3"], True, [], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "gateways", "Gateway", ["v1", "v1beta1", "v1alpha3"], True, ["gw"], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "proxyconfigs", "ProxyConfig", ["v1beta1"], True, [], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "serviceentries", "ServiceEntry", ["v1", "v1beta1", "v1alpha3"], True, ["se"], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "sidecars", "Sidecar", ["v1", "v1beta1", "v1alpha3"], True, [], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "virtualservices", "VirtualService", ["v1", "v1beta1", "v1alpha3"], True, ["vs"], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "workloadentries", "WorkloadEntry", ["v1", "v1beta1", "v1alpha3"], True, ["we"], ["istio-io", "networking-istio-io"]),
    ("networking.istio.io", "workloadgroups", "WorkloadGroup", ["v1", "v1beta1", "v1alpha3"], True, ["wg"], ["istio-io", "networking-istio-io"]),
    ("security.istio.io", "authorizationpolicies", "AuthorizationPolicy", ["v1", "v1beta1"], True, ["ap"], ["istio-io", "security-istio-io"]),
    ("security.istio.io", "peerauthentications", "PeerAuthentication", ["v1", "v1beta1"], True, ["pa"], ["istio-io", "security-istio-io"]),
    ("security.istio.io", "requestauthentications", "RequestAuthentication", ["v1", "v1beta1"], True, ["ra"], ["istio-io", "security-istio-io"]),
    ("telemetry.istio.io", "telemetries", "Telemetry", ["v1", "v1alpha1"], True, ["telemetry"], ["istio-io", "telemetry-istio-io"]),
]

GATEWAY_TYPES = [
    ("gateway.networking.k8s.io", "gatewayclasses", "GatewayClass", ["v1", "v1beta1"], False, ["gc"], ["gateway-api"]),
    ("gateway.networking.k8s.io", "gateways", "Gateway", ["v1", "v1beta1"], True, ["gtw"], ["gateway-api"]),
    ("gateway.networking.k8s.io", "grpcroutes", "GRPCRoute", ["v1"], True, [], ["gateway-api"]),
    ("gateway.networking.k8s.io", "httproutes", "HTTPRoute", ["v1", "v1beta1"], True, [], ["gateway-api"]),
]

REFERENCEGRANT_V1ALPHA2 = ("gateway.networking.k8s.io", "referencegrants", "ReferenceGrant", ["v1alpha2"], True, ["refgrant"], ["gateway-api"])
REFERENCEGRANT_FULL = ("gateway.networking.k8s.io", "referencegrants", "ReferenceGrant", ["v1beta1", "v1alpha2"], True, ["refgrant"], ["gateway-api"])

INFERENCE_TYPES = [
    ("inference.networking.k8s.io", "inferencepools", "InferencePool", ["v1"], True, ["infpool"], ["inference-gateway"]),
    ("inference.networking.x-k8s.io", "inferenceobjectives", "InferenceObjective", ["v1alpha2"], True, [], ["inference-gateway"]),
    ("inference.networking.x-k8s.io", "inferencepools", "InferencePool", ["v1alpha2"], True, [], ["inference-gateway"]),
]

CATALOGUE = ISTIO_TYPES + GATEWAY_TYPES + [REFERENCEGRANT_FULL] + INFERENCE_TYPES


def add_crd(mesh, row, versions=None):
    g, r, k, vs, namespaced, short, cats = row
    t = RType(g, r, k, versions or vs, namespaced=namespaced, short=short, categories=cats,
              subresources=[("status", k, ["get", "patch", "update"])])
    return mesh.add_type(t)


def finish(mesh):
    """Fills the CRD list from the custom types and the group version order."""
    crds = mesh.type("apiextensions.k8s.io", "customresourcedefinitions")
    if crds is None:
        return mesh
    for (g, r), t in sorted(mesh.types.items()):
        if t.builtin:
            continue
        crds.store.add(None, {
            "metadata": {"name": "%s.%s" % (r, g), "uid": uid("crd", g, r), "resourceVersion": "1%04d" % len(crds.store.items),
                         "generation": 1, "creationTimestamp": ts(-3600),
                         "labels": {"app.kubernetes.io/part-of": g.split(".")[0]}},
            "spec": {"group": g, "names": {"plural": r, "singular": t.singular, "kind": t.kind,
                                           "listKind": t.list_kind, "shortNames": t.short,
                                           "categories": t.categories},
                     "scope": "Namespaced" if t.namespaced else "Cluster",
                     "versions": [{"name": v, "served": True, "storage": i == 0,
                                   "schema": {"openAPIV3Schema": {"type": "object",
                                                                  "x-kubernetes-preserve-unknown-fields": True}},
                                   "subresources": {"status": {}}} for i, v in enumerate(t.versions)]},
            "status": {"acceptedNames": {"plural": r, "kind": t.kind}, "storedVersions": [t.versions[0]],
                       "conditions": [{"type": "Established", "status": "True", "reason": "InitialNamesAccepted",
                                       "message": "the initial names have been accepted",
                                       "lastTransitionTime": ts(-3600)}]},
        })
    return mesh


# ---------------------------------------------------------------------------
# Object builders

_rv = [100000]


def next_rv():
    _rv[0] += 7
    return str(_rv[0])


def meta(name, ns=None, labels=None, annotations=None, age=0, extra=None):
    m = {"name": name}
    if ns is not None:
        m["namespace"] = ns
    m["uid"] = uid(ns or "", name)
    m["resourceVersion"] = next_rv()
    m["generation"] = 1
    m["creationTimestamp"] = ts(age)
    if labels:
        m["labels"] = labels
    if annotations:
        m["annotations"] = annotations
    if extra:
        m.update(extra)
    return m


def namespace_obj(name, labels=None):
    lab = {"kubernetes.io/metadata.name": name}
    lab.update(labels or {})
    m = meta(name, labels=lab, age=-7200)
    del m["generation"]
    return {"apiVersion": "v1", "kind": "Namespace", "metadata": m,
            "spec": {"finalizers": ["kubernetes"]}, "status": {"phase": "Active"}}


IMAGES = {
    "discovery": "docker.io/istio/pilot:1.24.2",
    "istio-proxy": "docker.io/istio/proxyv2:1.24.2",
    "ztunnel": "docker.io/istio/ztunnel:1.24.2",
}


def container_obj(name, image=None, ports=(), args=None):
    c = {"name": name, "image": image or IMAGES.get(name, "docker.io/example/%s:1.0" % name),
         "imagePullPolicy": "IfNotPresent",
         "resources": {"limits": {"cpu": "2", "memory": "1Gi"}, "requests": {"cpu": "100m", "memory": "128Mi"}},
         "terminationMessagePath": "/dev/termination-log", "terminationMessagePolicy": "File",
         "volumeMounts": [{"name": "kube-api-access", "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount",
                           "readOnly": True}]}
    if args:
        c["args"] = list(args)
    if ports:
        c["ports"] = [{"containerPort": p, "name": n, "protocol": "TCP"} for n, p in ports]
    if name == "istio-proxy":
        c["env"] = [{"name": "PILOT_CERT_PROVIDER", "value": "istiod"},
                    {"name": "CA_ADDR", "value": "istiod.istio-system.svc:15012"},
                    {"name": "POD_NAME", "valueFrom": {"fieldRef": {"apiVersion": "v1", "fieldPath": "metadata.name"}}},
                    {"name": "ISTIO_META_CLUSTER_ID", "value": "Kubernetes"}]
        c["readinessProbe"] = {"httpGet": {"path": "/healthz/ready", "port": 15021, "scheme": "HTTP"},
                               "periodSeconds": 15, "timeoutSeconds": 3, "failureThreshold": 4}
        c["securityContext"] = {"allowPrivilegeEscalation": False, "readOnlyRootFilesystem": True,
                                "runAsUser": 1337, "runAsGroup": 1337, "runAsNonRoot": True,
                                "capabilities": {"drop": ["ALL"]}}
    return c


def pod_obj(ns, name, app, containers, node="kind-worker", ip="10.244.1.5", init=(), annotations=None,
            owner=None, age=-3000, restarts=0):
    labels = {"app": app, "pod-template-hash": name.split("-")[-2] if name.count("-") >= 2 else "0",
              "service.istio.io/canonical-name": app, "service.istio.io/canonical-revision": "latest"}
    m = meta(name, ns, labels=labels, annotations=annotations, age=age)
    del m["generation"]
    m["generateName"] = name[: name.rfind("-") + 1]
    if owner:
        m["ownerReferences"] = [{"apiVersion": "apps/v1", "kind": owner[0], "name": owner[1],
                                 "uid": uid(ns, owner[1]), "controller": True, "blockOwnerDeletion": True}]
    spec = {"containers": containers, "dnsPolicy": "ClusterFirst", "enableServiceLinks": True,
            "nodeName": node, "preemptionPolicy": "PreemptLowerPriority", "priority": 0,
            "restartPolicy": "Always", "schedulerName": "default-scheduler", "securityContext": {},
            "serviceAccount": app, "serviceAccountName": app, "terminationGracePeriodSeconds": 30,
            "tolerations": [{"effect": "NoExecute", "key": "node.kubernetes.io/not-ready", "operator": "Exists",
                             "tolerationSeconds": 300}],
            "volumes": [{"name": "kube-api-access", "projected": {"defaultMode": 420, "sources": [
                {"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}},
                {"configMap": {"name": "kube-root-ca.crt", "items": [{"key": "ca.crt", "path": "ca.crt"}]}}]}}]}
    if init:
        spec["initContainers"] = list(init)
    started = ts(age + 2)
    status = {
        "phase": "Running",
        "conditions": [{"type": t, "status": "True", "lastProbeTime": None, "lastTransitionTime": started}
                       for t in ("PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled")],
        "hostIP": "172.18.0.3", "hostIPs": [{"ip": "172.18.0.3"}], "podIP": ip, "podIPs": [{"ip": ip}],
        "startTime": started, "qosClass": "Burstable",
        "containerStatuses": [{"name": c["name"], "image": c["image"], "imageID": c["image"] + "@sha256:" + uid(c["image"]).replace("-", "") * 2,
                               "containerID": "containerd://" + uid(ns, name, c["name"]).replace("-", "") * 2,
                               "ready": True, "started": True, "restartCount": restarts,
                               "state": {"running": {"startedAt": started}}} for c in containers],
    }
    if init:
        status["initContainerStatuses"] = [{"name": c["name"], "image": c["image"], "imageID": "", "ready": True,
                                            "restartCount": 0, "state": {"terminated": {
                                                "exitCode": 0, "reason": "Completed", "startedAt": started,
                                                "finishedAt": started}}} for c in init]
    return {"apiVersion": "v1", "kind": "Pod", "metadata": m, "spec": spec, "status": status}


def service_obj(ns, name, ports, type_="ClusterIP", ip="10.96.0.10", lb=None, selector=None):
    spec = {"clusterIP": ip, "clusterIPs": [ip], "internalTrafficPolicy": "Cluster", "ipFamilies": ["IPv4"],
            "ipFamilyPolicy": "SingleStack", "sessionAffinity": "None", "type": type_,
            "ports": [{"name": n, "port": p, "protocol": "TCP", "targetPort": t} for n, p, t in ports]}
    if selector:
        spec["selector"] = selector
    if type_ == "LoadBalancer":
        spec["externalTrafficPolicy"] = "Cluster"
        for i, p in enumerate(spec["ports"]):
            p["nodePort"] = 30000 + 100 * i + p["port"] % 100
    status = {"loadBalancer": {"ingress": [{"ip": lb, "ipMode": "VIP"}]} if lb else {}}
    m = meta(name, ns, labels={"app": selector.get("app")} if selector else None, age=-3500)
    del m["generation"]
    return {"apiVersion": "v1", "kind": "Service", "metadata": m, "spec": spec, "status": status}


def configmap_obj(ns, name, data, labels=None):
    m = meta(name, ns, labels=labels, age=-3600)
    del m["generation"]
    return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": m, "data": data}


CA_PEM = """-----BEGIN CERTIFICATE-----
MIIC/jCCAeagAwIBAgIBADANBgkqhkiG9w0BAQsFADAVMRMwEQYDVQQDEwprdWJl
cm5ldGVzMB4XDTI2MTIxMDA4MDAwMFoXDTM2MTIwNzA4MDAwMFowFTETMBEGA1UE
AxMKa3ViZXJuZXRlczCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBAMq3
-----END CERTIFICATE-----
"""

MESH_CONFIG = """accessLogFile: /dev/stdout
defaultConfig:
  discoveryAddress: istiod.istio-system.svc:15012
  tracing:
    zipkin:
      address: zipkin.istio-system:9411
enablePrometheusMerge: true
rootNamespace: istio-system
trustDomain: cluster.local
"""

INJECTOR_VALUES = json.dumps({"global": {"hub": "docker.io/istio", "tag": "1.24.2", "proxy": {
    "image": "proxyv2", "logLevel": "warning", "componentLogLevel": "misc:error",
    "resources": {"requests": {"cpu": "100m", "memory": "128Mi"}}}, "istioNamespace": "istio-system"},
    "sidecarInjectorWebhook": {"enableNamespacesByDefault": False, "rewriteAppHTTPProbe": True}}, indent=2)

INJECTOR_TEMPLATE = """policy: enabled
alwaysInjectSelector:
  []
neverInjectSelector:
  []
templates:
  sidecar: |
    {{- $containers := list }}
    {{- range $index, $container := .Spec.Containers }}{{ if not (eq $container.Name "istio-proxy") }}{{ $containers = append $containers $container.Name }}{{end}}{{- end}}
    metadata:
      labels:
        security.istio.io/tlsMode: {{ index .ObjectMeta.Labels `security.istio.io/tlsMode` | default "istio"  | quote }}
      annotations:
        istio.io/rev: {{ .Revision | default "default" | quote }}
"""


def crd_obj(group, version, kind, ns, name, spec, labels=None, annotations=None, status=None, age=-1800):
    o = {"apiVersion": "%s/%s" % (group, version), "kind": kind, "metadata": meta(name, ns, labels, annotations, age),
         "spec": spec}
    if status is not None:
        o["status"] = status
    return o


def small_mesh():
    m = Mesh("small")
    core_types(m)
    m.add_type(RType("metrics.k8s.io", "pods", "PodMetrics", ["v1beta1"], verbs=["get", "list"]))
    m.add_type(RType("metrics.k8s.io", "nodes", "NodeMetrics", ["v1beta1"], namespaced=False, verbs=["get", "list"]))
    for row in ISTIO_TYPES + GATEWAY_TYPES:
        add_crd(m, row)
    add_crd(m, REFERENCEGRANT_V1ALPHA2)
    m.set_group_order("gateway.networking.k8s.io", ["v1", "v1beta1", "v1alpha2"])

    for ns, lab in [("default", {}), ("istio-system", {"topology.istio.io/network": "network1"}),
                    ("bookinfo", {"istio-injection": "enabled"}), ("prod", {"istio.io/dataplane-mode": "ambient"})]:
        m.add(namespace_obj(ns, lab))

    # istio-system pods: the ones whose logs are collected.
    m.add(pod_obj("istio-system", "istiod-7d4f8b9c6d-x2k4m", "istiod",
                  [container_obj("discovery", args=["discovery", "--monitoringAddr=:15014", "--log_output_level=default:info",
                                                    "--domain", "cluster.local", "--keepaliveMaxServerConnectionAge", "30m"],
                                 ports=[("http-debug", 8080), ("grpc-xds", 15010), ("tls-xds", 15012), ("https-webhooks", 15017)])],
                  ip="10.244.0.12", node="kind-control-plane", owner=("ReplicaSet", "istiod-7d4f8b9c6d"),
                  annotations={"prometheus.io/port": "15014", "prometheus.io/scrape": "true",
                               "sidecar.istio.io/inject": "false"}))
    m.add(pod_obj("istio-system", "istio-ingressgateway-5f9d8c7b6-q8w2n", "istio-ingressgateway",
                  [container_obj("istio-proxy", args=["proxy", "router", "--domain", "$(POD_NAMESPACE).svc.cluster.local",
                                                      "--proxyLogLevel=warning", "--log_output_level=default:info"],
                                 ports=[("http-envoy-prom", 15090), ("http2", 8080), ("https", 8443)])],
                  ip="10.244.1.7", owner=("ReplicaSet", "istio-ingressgateway-5f9d8c7b6")))
    for pod, ip, node in [("ztunnel-4xk9p", "10.244.1.3", "kind-worker"), ("ztunnel-m7t2v", "10.244.2.3", "kind-worker2")]:
        m.add(pod_obj("istio-system", pod, "ztunnel",
                      [container_obj("istio-proxy", image=IMAGES["ztunnel"], args=["proxy", "ztunnel"],
                                     ports=[("ztunnel-stats", 15020)])],
                      ip=ip, node=node, owner=("DaemonSet", "ztunnel"), age=-2900))
    m.add(pod_obj("istio-system", "sleep-6c8f9d7b5-w4r9z", "sleep",
                  [container_obj("istio-proxy", args=["proxy", "sidecar", "--domain", "$(POD_NAMESPACE).svc.cluster.local"],
                                 ports=[("http-envoy-prom", 15090)]),
                   container_obj("app", image="docker.io/curlimages/curl:8.5.0", args=["/bin/sleep", "infinity"])],
                  init=[container_obj("istio-init", image=IMAGES["istio-proxy"],
                                      args=["istio-iptables", "-p", "15001", "-z", "15006", "-u", "1337"])],
                  ip="10.244.2.9", node="kind-worker2", owner=("ReplicaSet", "sleep-6c8f9d7b5"), restarts=1,
                  annotations={"sidecar.istio.io/status": json.dumps({"initContainers": ["istio-init"],
                                                                       "containers": ["istio-proxy"],
                                                                       "volumes": ["istio-envoy", "istio-data"],
                                                                       "revision": "default"})}))
    m.logs[("istio-system", "istiod-7d4f8b9c6d-x2k4m", "discovery")] = ("gen", "istiod", "istiod", 6144)
    m.logs[("istio-system", "istio-ingressgateway-5f9d8c7b6-q8w2n", "istio-proxy")] = ("gen", "envoy", "ingress", 4096)
    m.logs[("istio-system", "ztunnel-4xk9p", "istio-proxy")] = ("gen", "ztunnel", "ztunnel-1", 3072)
    m.logs[("istio-system", "ztunnel-m7t2v", "istio-proxy")] = ("gen", "ztunnel", "ztunnel-2", 2500)
    m.logs[("istio-system", "sleep-6c8f9d7b5-w4r9z", "istio-proxy")] = ("gen", "envoy", "sleep-proxy", 3500)
    m.logs[("istio-system", "sleep-6c8f9d7b5-w4r9z", "app")] = (
        b"2026-12-15T05:00:01.000Z starting sleep\n"
        b"2026-12-15T05:00:02.125Z curl -sS http://productpage.bookinfo:9080/productpage -o /dev/null -w '%{http_code}'\n"
        b"200\n"
        b"2026-12-15T05:00:03.250Z non-ASCII payload: gr\xc3\xbc\xc3\x9fe \xe2\x9c\x94 tab\there\n")
    m.logs[("istio-system", "sleep-6c8f9d7b5-w4r9z", "istio-init")] = b"iptables rules installed\n"

    # Workloads elsewhere (listed with -A, logs not collected by default).
    for app, ver, ip in [("productpage", "v1", "10.244.1.21"), ("reviews", "v1", "10.244.2.22"),
                         ("reviews", "v2", "10.244.1.23"), ("ratings", "v1", "10.244.2.24"), ("details", "v1", "10.244.1.25")]:
        rs = "%s-%s-%s" % (app, ver, uid(app, ver)[:10].replace("-", "")[:9])
        pod = pod_obj("bookinfo", rs + "-" + uid(app, ver, "p")[:5], app,
                      [container_obj(app, image="docker.io/istio/examples-bookinfo-%s-%s:1.20.2" % (app, ver),
                                     ports=[("http", 9080)]),
                       container_obj("istio-proxy", args=["proxy", "sidecar"])],
                      ip=ip, owner=("ReplicaSet", rs))
        pod["metadata"]["labels"]["version"] = ver
        m.add(pod)
    m.add(pod_obj("prod", "frontend-66b7d7d9c5-7wq2p", "frontend",
                  [container_obj("frontend", image="docker.io/example/frontend:2.3.1", ports=[("http", 8080)])],
                  ip="10.244.2.31", owner=("ReplicaSet", "frontend-66b7d7d9c5")))
    m.add(pod_obj("prod", "checkout-5c4b8d7f6-2kq8z", "checkout",
                  [container_obj("checkout", image="docker.io/example/checkout:1.9.0", ports=[("http", 8080)])],
                  ip="10.244.1.32", owner=("ReplicaSet", "checkout-5c4b8d7f6")))

    for ns in ("default", "istio-system", "bookinfo", "prod"):
        m.add(configmap_obj(ns, "kube-root-ca.crt", {"ca.crt": CA_PEM},))
    m.add(configmap_obj("istio-system", "istio", {"mesh": MESH_CONFIG, "meshNetworks": "networks: {}"},
                        labels={"app": "istiod", "install.operator.istio.io/owning-resource": "unknown",
                                "istio.io/rev": "default", "operator.istio.io/component": "Pilot",
                                "release": "istio"}))
    m.add(configmap_obj("istio-system", "istio-sidecar-injector", {"config": INJECTOR_TEMPLATE, "values": INJECTOR_VALUES},
                        labels={"app": "sidecar-injector", "istio.io/rev": "default"}))
    m.add(configmap_obj("istio-system", "istio-ca-root-cert", {"root-cert.pem": CA_PEM},
                        labels={"istio.io/config": "true"}))
    m.add(configmap_obj("bookinfo", "istio-ca-root-cert", {"root-cert.pem": CA_PEM}, labels={"istio.io/config": "true"}))
    m.add(configmap_obj("prod", "frontend-config", {"FEATURE_FLAGS": "checkout=true,recommendations=false",
                                                    "LOG_LEVEL": "info", "MAX_CONNECTIONS": "100",
                                                    "PORT": "8080", "ENABLED": "yes", "TIMEOUT": "1:30",
                                                    "EMPTY": "", "VERSION": "1.10"}))

    m.add(service_obj("default", "kubernetes", [("https", 443, 6443)], ip="10.96.0.1"))
    m.add(service_obj("istio-system", "istiod", [("grpc-xds", 15010, 15010), ("https-dns", 15012, 15012),
                                                 ("https-webhook", 443, 15017), ("http-monitoring", 15014, 15014)],
                      ip="10.96.12.34", selector={"app": "istiod", "istio": "pilot"}))
    m.add(service_obj("istio-system", "istio-ingressgateway", [("status-port", 15021, 15021), ("http2", 80, 8080),
                                                               ("https", 443, 8443)],
                      type_="LoadBalancer", ip="10.96.200.17", lb="172.18.255.200",
                      selector={"app": "istio-ingressgateway", "istio": "ingressgateway"}))
    for app in ("productpage", "reviews", "ratings", "details"):
        m.add(service_obj("bookinfo", app, [("http", 9080, 9080)], ip="10.96.%d.%d" % (len(app), 10 + len(app)),
                          selector={"app": app}))
    m.add(service_obj("prod", "frontend", [("http", 80, 8080)], ip="10.96.50.5", selector={"app": "frontend"}))

    add_small_mesh_objects(m)
    return finish(m)


def add_small_mesh_objects(m):
    NI, SI, TI, EI, GW = ("networking.istio.io", "security.istio.io", "telemetry.istio.io",
                          "extensions.istio.io", "gateway.networking.k8s.io")
    last_applied = {"kubectl.kubernetes.io/last-applied-configuration": json.dumps({
        "apiVersion": "networking.istio.io/v1", "kind": "VirtualService",
        "metadata": {"annotations": {}, "name": "bookinfo", "namespace": "bookinfo"},
        "spec": {"gateways": ["bookinfo-gateway"], "hosts": ["*"]}}, separators=(",", ":")) + "\n"}
    objs = [
        crd_obj(NI, "v1", "VirtualService", "bookinfo", "bookinfo", {
            "hosts": ["*"], "gateways": ["bookinfo-gateway"],
            "http": [{"match": [{"uri": {"exact": "/productpage"}}, {"uri": {"prefix": "/static"}},
                                {"uri": {"exact": "/login"}}, {"uri": {"exact": "/logout"}},
                                {"uri": {"prefix": "/api/v1/products"}}],
                      "route": [{"destination": {"host": "productpage", "port": {"number": 9080}}}]}]},
            annotations=last_applied),
        crd_obj(NI, "v1", "VirtualService", "bookinfo", "reviews", {
            "hosts": ["reviews"],
            "http": [{"match": [{"headers": {"end-user": {"exact": "jason"}}}],
                      "route": [{"destination": {"host": "reviews", "subset": "v2"}}]},
                     {"route": [{"destination": {"host": "reviews", "subset": "v1"}, "weight": 50},
                                {"destination": {"host": "reviews", "subset": "v3"}, "weight": 50}]}]}),
        crd_obj(NI, "v1", "VirtualService", "prod", "frontend", {
            "hosts": ["frontend.prod.svc.cluster.local", "shop.example.com"], "gateways": ["istio-system/public-gateway", "mesh"],
            "http": [{"name": "primary", "timeout": "10s",
                      "retries": {"attempts": 3, "perTryTimeout": "2s", "retryOn": "gateway-error,connect-failure,refused-stream"},
                      "fault": {"delay": {"percentage": {"value": 0.1}, "fixedDelay": "5s"}},
                      "route": [{"destination": {"host": "frontend.prod.svc.cluster.local", "port": {"number": 80}}}]}]}),
        crd_obj(NI, "v1", "DestinationRule", "bookinfo", "reviews", {
            "host": "reviews", "trafficPolicy": {"loadBalancer": {"simple": "LEAST_REQUEST"}},
            "subsets": [{"name": "v1", "labels": {"version": "v1"}}, {"name": "v2", "labels": {"version": "v2"}},
                        {"name": "v3", "labels": {"version": "v3"}}]}),
        crd_obj(NI, "v1", "DestinationRule", "bookinfo", "productpage", {
            "host": "productpage", "trafficPolicy": {"tls": {"mode": "ISTIO_MUTUAL"}},
            "subsets": [{"name": "v1", "labels": {"version": "v1"}}]}),
        crd_obj(NI, "v1", "DestinationRule", "prod", "frontend", {
            "host": "frontend.prod.svc.cluster.local",
            "trafficPolicy": {"connectionPool": {"tcp": {"maxConnections": 100, "connectTimeout": "30ms"},
                                                 "http": {"http2MaxRequests": 1000, "maxRequestsPerConnection": 10}},
                              "outlierDetection": {"consecutive5xxErrors": 7, "interval": "5m", "baseEjectionTime": "15m"}}}),
        crd_obj(NI, "v1", "Gateway", "bookinfo", "bookinfo-gateway", {
            "selector": {"istio": "ingressgateway"},
            "servers": [{"port": {"number": 8080, "name": "http", "protocol": "HTTP"}, "hosts": ["*"]}]}),
        crd_obj(NI, "v1", "Gateway", "istio-system", "public-gateway", {
            "selector": {"istio": "ingressgateway"},
            "servers": [{"port": {"number": 443, "name": "https", "protocol": "HTTPS"}, "hosts": ["shop.example.com"],
                         "tls": {"mode": "SIMPLE", "credentialName": "shop-example-com-cert"}},
                        {"port": {"number": 80, "name": "http", "protocol": "HTTP"}, "hosts": ["shop.example.com"],
                         "tls": {"httpsRedirect": True}}]}),
        crd_obj(NI, "v1", "ServiceEntry", "prod", "external-payments", {
            "hosts": ["api.payments.example.com"], "location": "MESH_EXTERNAL", "resolution": "DNS",
            "ports": [{"number": 443, "name": "https", "protocol": "TLS"}]}),
        crd_obj(NI, "v1", "ServiceEntry", "bookinfo", "ratings-vm", {
            "hosts": ["ratings-vm.bookinfo.svc.cluster.local"], "location": "MESH_INTERNAL", "resolution": "STATIC",
            "ports": [{"number": 9080, "name": "http", "protocol": "HTTP"}],
            "workloadSelector": {"labels": {"app": "ratings-vm"}}}),
        crd_obj(NI, "v1", "Sidecar", "istio-system", "default", {
            "egress": [{"hosts": ["./*", "istio-system/*"]}], "outboundTrafficPolicy": {"mode": "REGISTRY_ONLY"}}),
        crd_obj(NI, "v1", "Sidecar", "bookinfo", "default", {"egress": [{"hosts": ["./*", "istio-system/*", "prod/frontend.prod.svc.cluster.local"]}]}),
        crd_obj(NI, "v1", "WorkloadEntry", "bookinfo", "ratings-vm-1", {
            "address": "192.168.10.21", "labels": {"app": "ratings-vm", "version": "v1"},
            "serviceAccount": "bookinfo-ratings", "network": "vm-network"}),
        crd_obj(NI, "v1", "WorkloadEntry", "prod", "legacy-db", {"address": "192.168.10.40", "labels": {"app": "legacy-db"}}),
        crd_obj(NI, "v1", "WorkloadGroup", "bookinfo", "ratings-vm", {
            "metadata": {"labels": {"app": "ratings-vm"}},
            "template": {"serviceAccount": "bookinfo-ratings", "network": "vm-network"},
            "probe": {"periodSeconds": 5, "initialDelaySeconds": 1, "httpGet": {"port": 9080, "path": "/ready"}}}),
        crd_obj(NI, "v1alpha3", "EnvoyFilter", "istio-system", "lua-request-id", {
            "workloadSelector": {"labels": {"istio": "ingressgateway"}},
            "configPatches": [{"applyTo": "HTTP_FILTER",
                               "match": {"context": "GATEWAY", "listener": {"filterChain": {"filter": {
                                   "name": "envoy.filters.network.http_connection_manager"}}}},
                               "patch": {"operation": "INSERT_BEFORE", "value": {
                                   "name": "envoy.lua",
                                   "typed_config": {"@type": "type.googleapis.com/envoy.extensions.filters.http.lua.v3.Lua",
                                                    "inlineCode": "function envoy_on_request(handle)\n"
                                                                  "  handle:headers():add(\"x-request-start\", os.time())\n"
                                                                  "end\n"}}}}]}),
        crd_obj(NI, "v1alpha3", "EnvoyFilter", "bookinfo", "reviews-lb-stats", {
            "workloadSelector": {"labels": {"app": "reviews"}},
            "configPatches": [{"applyTo": "CLUSTER", "match": {"context": "SIDECAR_OUTBOUND"},
                               "patch": {"operation": "MERGE", "value": {"track_cluster_stats": {"request_response_sizes": True}}}}]}),
        crd_obj(NI, "v1beta1", "ProxyConfig", "istio-system", "mesh-concurrency", {"concurrency": 2, "image": {"imageType": "distroless"}}),
        crd_obj(NI, "v1beta1", "ProxyConfig", "prod", "frontend-env", {
            "selector": {"matchLabels": {"app": "frontend"}}, "environmentVariables": {"ISTIO_META_DNS_CAPTURE": "true"}}),
        crd_obj(SI, "v1", "AuthorizationPolicy", "bookinfo", "productpage-viewer", {
            "selector": {"matchLabels": {"app": "productpage"}}, "action": "ALLOW",
            "rules": [{"from": [{"source": {"principals": ["cluster.local/ns/istio-system/sa/istio-ingressgateway"]}}],
                       "to": [{"operation": {"methods": ["GET"], "paths": ["/productpage", "/static/*"]}}]}]}),
        crd_obj(SI, "v1", "AuthorizationPolicy", "prod", "deny-all", {}),
        crd_obj(SI, "v1", "AuthorizationPolicy", "istio-system", "ext-authz", {
            "selector": {"matchLabels": {"istio": "ingressgateway"}}, "action": "CUSTOM",
            "provider": {"name": "oauth2-proxy"}, "rules": [{"to": [{"operation": {"hosts": ["shop.example.com"]}}]}]}),
        crd_obj(SI, "v1", "PeerAuthentication", "istio-system", "default", {"mtls": {"mode": "STRICT"}}),
        crd_obj(SI, "v1", "PeerAuthentication", "prod", "frontend-metrics", {
            "selector": {"matchLabels": {"app": "frontend"}}, "mtls": {"mode": "STRICT"},
            "portLevelMtls": {"9090": {"mode": "PERMISSIVE"}}}),
        crd_obj(SI, "v1", "RequestAuthentication", "prod", "jwt-frontend", {
            "selector": {"matchLabels": {"app": "frontend"}},
            "jwtRules": [{"issuer": "https://accounts.example.com", "jwksUri": "https://accounts.example.com/.well-known/jwks.json",
                          "forwardOriginalToken": True}]}),
        crd_obj(SI, "v1", "RequestAuthentication", "istio-system", "ingress-jwt", {
            "selector": {"matchLabels": {"istio": "ingressgateway"}},
            "jwtRules": [{"issuer": "testing@secure.istio.io", "jwks": "{ \"keys\":[ {\"e\":\"AQAB\",\"kid\":\"DHFbpoIUqrY8t2zpA2qXfCmr5VO5ZEr4RzHU_-envvQ\",\"kty\":\"RSA\"}]}"}]}),
        crd_obj(TI, "v1", "Telemetry", "istio-system", "mesh-default", {
            "accessLogging": [{"providers": [{"name": "envoy"}]}],
            "tracing": [{"randomSamplingPercentage": 1.0}]}),
        crd_obj(TI, "v1", "Telemetry", "bookinfo", "reviews-tracing", {
            "selector": {"matchLabels": {"app": "reviews"}},
            "tracing": [{"randomSamplingPercentage": 100.0, "customTags": {"env": {"literal": {"value": "staging"}}}}]}),
        crd_obj(EI, "v1alpha1", "WasmPlugin", "bookinfo", "basic-auth", {
            "selector": {"matchLabels": {"app": "productpage"}}, "url": "oci://ghcr.io/istio-ecosystem/wasm-extensions/basic_auth:1.12.0",
            "phase": "AUTHN", "pluginConfig": {"basic_auth_rules": [{"prefix": "/productpage", "request_methods": ["GET", "POST"],
                                                                      "credentials": ["ok:test", "YWRtaW4zOmFkbWluMw=="]}]}}),
        crd_obj(EI, "v1alpha1", "WasmPlugin", "istio-system", "ingress-headers", {
            "selector": {"matchLabels": {"istio": "ingressgateway"}}, "url": "oci://registry.example.com/wasm/headers:0.3",
            "imagePullPolicy": "IfNotPresent"}),
        crd_obj(GW, "v1", "GatewayClass", None, "istio", {"controllerName": "istio.io/gateway-controller",
                                                          "description": "The default Istio GatewayClass"},
                status={"conditions": [{"type": "Accepted", "status": "True", "reason": "Accepted", "message": "Handled by Istio controller",
                                        "lastTransitionTime": ts(-1700), "observedGeneration": 1}]}),
        crd_obj(GW, "v1", "GatewayClass", None, "istio-remote", {"controllerName": "istio.io/unmanaged-gateway",
                                                                 "description": "Remote to this cluster. Does not deploy or affect configuration."}),
        crd_obj(GW, "v1", "Gateway", "bookinfo", "bookinfo-gw", {
            "gatewayClassName": "istio",
            "listeners": [{"name": "http", "port": 80, "protocol": "HTTP", "allowedRoutes": {"namespaces": {"from": "Same"}}}]},
            status={"addresses": [{"type": "IPAddress", "value": "172.18.255.201"}]}),
        crd_obj(GW, "v1", "Gateway", "istio-system", "waypoint", {
            "gatewayClassName": "istio-waypoint", "listeners": [{"name": "mesh", "port": 15008, "protocol": "HBONE"}]},
            labels={"istio.io/waypoint-for": "service"}),
        crd_obj(GW, "v1", "HTTPRoute", "bookinfo", "bookinfo", {
            "parentRefs": [{"name": "bookinfo-gw"}],
            "rules": [{"matches": [{"path": {"type": "Exact", "value": "/productpage"}},
                                   {"path": {"type": "PathPrefix", "value": "/static"}}],
                       "backendRefs": [{"name": "productpage", "port": 9080}]}]}),
        crd_obj(GW, "v1", "HTTPRoute", "prod", "frontend-canary", {
            "parentRefs": [{"group": "", "kind": "Service", "name": "frontend", "port": 80}],
            "rules": [{"backendRefs": [{"name": "frontend", "port": 80, "weight": 90},
                                       {"name": "frontend-canary", "port": 80, "weight": 10}]}]}),
        crd_obj(GW, "v1", "GRPCRoute", "prod", "checkout-grpc", {
            "parentRefs": [{"name": "bookinfo-gw", "namespace": "bookinfo"}], "hostnames": ["checkout.example.com"],
            "rules": [{"matches": [{"method": {"service": "shop.Checkout", "method": "PlaceOrder"}}],
                       "backendRefs": [{"name": "checkout", "port": 8080}]}]}),
        crd_obj(GW, "v1", "GRPCRoute", "bookinfo", "ratings-grpc", {
            "parentRefs": [{"name": "bookinfo-gw"}], "rules": [{"backendRefs": [{"name": "ratings", "port": 9080}]}]}),
        crd_obj(GW, "v1alpha2", "ReferenceGrant", "prod", "allow-bookinfo-routes", {
            "from": [{"group": "gateway.networking.k8s.io", "kind": "GRPCRoute", "namespace": "bookinfo"}],
            "to": [{"group": "", "kind": "Service"}]}),
    ]
    for o in objs:
        if o["metadata"].get("namespace") is None:
            o["metadata"].pop("namespace", None)
        m.add(o)


def status_mesh():
    """The small mesh plus pods of the mesh namespace in the states a pod table tells apart
    (restarted, crash-looping, pending, initializing, terminating, not ready, completed, with
    readiness gates), the last one with a log the server refuses."""
    m = small_mesh()
    m.name = "status"
    ns = "istio-system"

    def pod(name, **kw):
        return pod_obj(ns, name, name.split("-")[1], [container_obj("main", image="docker.io/example/main:1.0")],
                       ip=kw.pop("ip", "10.244.3.%d" % (10 + len(m.type("", "pods").store.items))), **kw)

    p = pod("st-restarted-0", restarts=3)
    p["status"]["containerStatuses"][0]["lastState"] = {"terminated": {
        "exitCode": 137, "reason": "OOMKilled", "startedAt": ts(-7200), "finishedAt": ts(-600)}}
    m.add(p)

    p = pod("st-crashloop-0", restarts=12)
    cs = p["status"]["containerStatuses"][0]
    cs.update({"ready": False, "started": False, "state": {"waiting": {
        "reason": "CrashLoopBackOff", "message": "back-off 5m0s restarting failed container"}},
        "lastState": {"terminated": {"exitCode": 1, "reason": "Error", "startedAt": ts(-400),
                                     "finishedAt": ts(-300)}}})
    for c in p["status"]["conditions"]:
        if c["type"] in ("Ready", "ContainersReady"):
            c["status"] = "False"
    m.add(p)

    p = pod("st-pending-0")
    del p["spec"]["nodeName"]
    p["status"] = {"phase": "Pending", "qosClass": "Burstable", "conditions": [
        {"type": "PodScheduled", "status": "False", "reason": "Unschedulable", "lastProbeTime": None,
         "lastTransitionTime": ts(-100), "message": "0/3 nodes are available: 3 Insufficient cpu."}]}
    m.add(p)

    p = pod("st-init-0", init=[container_obj("setup", image="docker.io/example/setup:1.0")])
    p["status"]["phase"] = "Pending"
    p["status"]["initContainerStatuses"][0]["state"] = {"running": {"startedAt": ts(-50)}}
    p["status"]["initContainerStatuses"][0]["ready"] = False
    p["status"]["containerStatuses"][0].update({"ready": False, "started": False,
                                                 "state": {"waiting": {"reason": "PodInitializing"}}})
    for c in p["status"]["conditions"]:
        if c["type"] in ("Initialized", "Ready", "ContainersReady"):
            c["status"] = "False"
    m.add(p)

    p = pod("st-terminating-0")
    p["metadata"]["deletionTimestamp"] = ts(-30)
    p["metadata"]["deletionGracePeriodSeconds"] = 30
    m.add(p)

    p = pod("st-notready-0")
    p["status"]["containerStatuses"][0]["ready"] = False
    for c in p["status"]["conditions"]:
        if c["type"] in ("Ready", "ContainersReady"):
            c["status"] = "False"
    m.add(p)

    p = pod("st-completed-0")
    p["status"]["phase"] = "Succeeded"
    p["status"]["containerStatuses"][0].update({"ready": False, "started": False, "state": {"terminated": {
        "exitCode": 0, "reason": "Completed", "startedAt": ts(-900), "finishedAt": ts(-800)}}})
    m.add(p)

    p = pod("st-gates-0")
    p["spec"]["readinessGates"] = [{"conditionType": "example.com/ready"}, {"conditionType": "example.com/warm"}]
    p["status"]["conditions"].append({"type": "example.com/ready", "status": "True", "lastProbeTime": None,
                                      "lastTransitionTime": ts(-60)})
    p["status"]["nominatedNodeName"] = "kind-worker3"
    m.add(p)

    m.add(pod("st-logfail-0"))
    m.logs[(ns, "st-logfail-0", "main")] = ("error", 500, "InternalError", "the node's log file is gone")
    return m


def empty_mesh():
    m = Mesh("empty")
    core_types(m)
    for ns in ("default", "kube-system", "istio-system"):
        m.add(namespace_obj(ns))
    m.add(service_obj("default", "kubernetes", [("https", 443, 6443)], ip="10.96.0.1"))
    return finish(m)


TABLE_TYPES = [(r[0], r[3][0], r[1]) for r in ISTIO_TYPES + GATEWAY_TYPES] + [
    ("gateway.networking.k8s.io", "v1beta1", "referencegrants"),
    ("inference.networking.k8s.io", "v1", "inferencepools"),
    ("inference.networking.x-k8s.io", "v1alpha2", "inferenceobjectives"),
    ("inference.networking.x-k8s.io", "v1alpha2", "inferencepools"),
]


def _filler(n):
    words = ("the quick brown fox jumps over lazy dogs while mesh proxies route traffic "
             "between services of the cluster with mutual TLS and retries ").split()
    out = []
    size = 0
    i = 0
    while size < n:
        w = words[i % len(words)]
        out.append(w)
        size += len(w) + 1
        i += 1
    return " ".join(out)[:max(0, n)]


def gen_mesh(pods=10, containers=2, log_bytes=65536, mesh_objects=100, object_namespaces=4,
             object_bytes=0, mesh_ns="istio-system"):
    """A mesh sized for benchmarks; every object and log is made on demand."""
    m = Mesh("gen")
    core_types(m)
    for row in ISTIO_TYPES + GATEWAY_TYPES + [REFERENCEGRANT_FULL] + INFERENCE_TYPES:
        add_crd(m, row)
    obj_nss = ["ns-%d" % i for i in range(max(1, object_namespaces))]
    for ns in ["default", mesh_ns] + obj_nss:
        m.add(namespace_obj(ns))

    cnames = ["istio-proxy" if j == 0 else "app-%d" % j for j in range(containers)]
    containers_tmpl = [container_obj(c) for c in cnames]

    def pod_name(i):
        return "pod-%05d" % i

    def make_pod(i):
        name = pod_name(i)
        return {"metadata": {"name": name, "namespace": mesh_ns, "uid": "00000000-0000-4000-8000-%012d" % i,
                             "resourceVersion": str(200000 + i), "creationTimestamp": ts(-600),
                             "labels": {"app": "bench", "index": str(i)}},
                "spec": {"containers": containers_tmpl, "nodeName": "kind-worker",
                         "serviceAccountName": "default"},
                "status": {"phase": "Running", "podIP": "10.%d.%d.%d" % (10 + i // 65536, i // 256 % 256, i % 256)}}
    pods_t = m.type("", "pods")
    pods_t.store = GenStore(pods, [mesh_ns], make_pod, pod_name)

    def log_fn(ns, pod, container):
        return ("gen", loggen.style_for(container), "%s/%s/%s" % (ns, pod, container), log_bytes)
    m.log_fn = log_fn

    for ns in [mesh_ns] + obj_nss:
        m.add(configmap_obj(ns, "kube-root-ca.crt", {"ca.crt": CA_PEM}))
    m.add(service_obj("default", "kubernetes", [("https", 443, 6443)], ip="10.96.0.1"))

    # Objects round-robin over the table types; object k of a type goes to namespace k % n.
    ntypes = len(TABLE_TYPES)
    filler = _filler(object_bytes) if object_bytes > 0 else None
    for ti, (g, v, r) in enumerate(TABLE_TYPES):
        t = m.type(g, r)
        count = mesh_objects // ntypes + (1 if ti < mesh_objects % ntypes else 0)
        nss = obj_nss if t.namespaced else []

        def make(i, t=t, g=g, v=v, nss=nss, ti=ti):
            name = "%s-%05d" % (t.singular, i)
            md = {"name": name, "uid": "00000000-0000-4000-%04d-%012d" % (ti, i),
                  "resourceVersion": str(300000 + ti * 100000 + i), "generation": 1,
                  "creationTimestamp": ts(-900), "labels": {"app": "bench", "tier": "t%d" % (i % 3)}}
            if nss:
                md["namespace"] = nss[i % len(nss)]
            spec = {"hosts": ["svc-%d.example.com" % i], "weight": i % 100, "enabled": i % 2 == 0,
                    "selector": {"matchLabels": {"app": "svc-%d" % i}}}
            if filler is not None:
                spec["description"] = filler
            return {"apiVersion": "%s/%s" % (g, v), "kind": t.kind, "metadata": md, "spec": spec}
        t.store = GenStore(count, nss, make, lambda i, t=t: "%s-%05d" % (t.singular, i))
    return finish(m)


def file_mesh(path):
    with open(path) as f:
        doc = json.load(f)
    base = doc.get("base", "empty")
    m = {"empty": empty_mesh, "small": small_mesh, "none": None}[base]
    if m is None:
        m = Mesh("file")
        core_types(m)
    else:
        m = m()
    m.name = os.path.basename(path)
    if "aggregatedDiscovery" in doc:
        m.aggregated = bool(doc["aggregatedDiscovery"])
    if "gzipThreshold" in doc:
        m.gzip_threshold = None if doc["gzipThreshold"] is None else int(doc["gzipThreshold"])
    if "defaultLogBytes" in doc:
        m.default_log_bytes = int(doc["defaultLogBytes"])
    for c in doc.get("crds", []):
        if isinstance(c, str):  # "group/version/resource"
            g, v, r = c.split("/")
            row = next((x for x in CATALOGUE if x[0] == g and x[1] == r), None)
            if row is None:
                raise ValueError("unknown type %s" % c)
            t = m.type(g, r)
            if t is None:
                add_crd(m, row, [v])
            elif v not in t.versions:
                t.versions.append(v)
                m.add_type(t)
        else:
            add_crd(m, (c["group"], c["resource"], c["kind"], c["versions"], c.get("namespaced", True),
                        c.get("shortNames", []), c.get("categories", [])))
    for ns in doc.get("namespaces", []):
        if m.type("", "namespaces").store.get(None, ns) is None:
            m.add(namespace_obj(ns))
    for o in doc.get("objects", []):
        if "object" in o and ("resource" in o or "namespace" in o):
            obj = o["object"]
            res = o.get("resource")
            group = o.get("group", "")
            if res:
                t = m.type(group, res)
                t.store.add(o.get("namespace") if t.namespaced else None, obj)
            else:
                m.add(obj, namespace=o.get("namespace"))
        else:
            m.add(o)
    for key, v in doc.get("rawLists", {}).items():
        m.raw_lists[key.strip("/")] = os.path.join(os.path.dirname(os.path.abspath(path)), v)
    for key, v in doc.get("logs", {}).items():
        ns, pod, container = key.split("/", 2)
        m.logs[(ns, pod, container)] = parse_log_spec(v)
    return finish_file(m)


def finish_file(m):
    crds = m.type("apiextensions.k8s.io", "customresourcedefinitions")
    if crds is not None:
        crds.store = ListStore(crds.store.what)
    return finish(m)


def build(name, gen=None):
    if gen:
        return gen_mesh(**gen)
    if name == "small":
        return small_mesh()
    if name == "empty":
        return empty_mesh()
    if name == "status":
        return status_mesh()
    if name == "gen":
        return gen_mesh()
    return file_mesh(name)

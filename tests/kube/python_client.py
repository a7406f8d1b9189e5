"""Drives the fake Kubernetes API server with Debian's python3-kubernetes.

Usage: python_client.py <kubeconfig>. Lists, creates, watches and deletes pods
in the namespace "interop", printing one line per step; exits non-zero on the
first surprise.
"""

import sys

from kubernetes import client, config, watch


def main() -> int:
    config.load_kube_config(config_file=sys.argv[1])
    v1 = client.CoreV1Api()
    ns = "interop"

    listed = v1.list_namespaced_pod(ns)
    print("listed", len(listed.items), "rv", listed.metadata.resource_version)

    pod = client.V1Pod(
        metadata=client.V1ObjectMeta(generate_name="py-", labels={"app": "interop"}),
        spec=client.V1PodSpec(containers=[client.V1Container(name="main", image="busybox")]),
    )
    created = v1.create_namespaced_pod(ns, pod)
    name, uid = created.metadata.name, created.metadata.uid
    print("created", name, created.status.phase)

    selected = v1.list_namespaced_pod(ns, label_selector="app=interop", field_selector="metadata.name=" + name)
    assert [p.metadata.name for p in selected.items] == [name], selected.items
    print("selected", len(selected.items))

    try:
        v1.delete_namespaced_pod(name, ns, body=client.V1DeleteOptions(
            preconditions=client.V1Preconditions(uid="not-" + uid)))
        print("unexpected: a wrong UID precondition deleted the pod")
        return 1
    except client.exceptions.ApiException as e:
        print("refused", e.status, e.reason)

    deleted = v1.delete_namespaced_pod(name, ns, body=client.V1DeleteOptions(
        preconditions=client.V1Preconditions(uid=uid)))
    print("deleted", deleted.metadata.name if hasattr(deleted, "metadata") else deleted)

    # The watch from the selection's version replays what happened since.
    w = watch.Watch()
    seen = []
    for event in w.stream(v1.list_namespaced_pod, ns, field_selector="metadata.name=" + name,
                          resource_version=selected.metadata.resource_version, timeout_seconds=30):
        seen.append(event["type"] + " " + event["object"].metadata.name)
        if event["type"] == "DELETED":
            w.stop()
    print("watched", ", ".join(seen))

    after = v1.list_namespaced_pod(ns)
    print("left", len(after.items))
    return 0


if __name__ == "__main__":
    sys.exit(main())

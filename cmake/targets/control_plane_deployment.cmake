# The deployment sequence (preparation, contract choice, replacement of the
# previous deployment's hosts, registration) and the deployment resource of
# the public API: PUT, GET and DELETE "/v1/projects/{project_id}/deployment".
ostrel_library(NAME ostrel_control_plane_deployment
  SOURCES
    src/control_plane/deployment/sequence.cpp
    src/control_plane/deployment/routes.cpp
  DEPS ostrel_control_plane_service ostrel_control_plane ostrel_artifacts ostrel_http ostrel_json ostrel_core
       Boost::headers)

# The sequence and the routes through a real loopback server, with a
# recording host provisioner: the handlers' order of checks, the contract
# choice, host termination, reads and removal, the contract API; the
# development control plane with the SDK stand-in's build tool and the local
# provider's child hosts (the stub host program); the hosted control plane on
# a private PostgreSQL cluster.
ostrel_test(NAME control_plane_deployment_test
  SOURCES
    tests/control_plane/deployment/deployment_test.cpp
    tests/control_plane/deployment/local_deployment_test.cpp
    tests/control_plane/deployment/hosted_deployment_test.cpp
    tests/control_plane/deployment/local_hosts_test.cpp
  DEPS ostrel_control_plane_deployment ostrel_sandbox_local ostrel_test_support_sandbox ostrel_test_support_postgres
       ostrel_test_support_http ostrel_test_support ostrel_test_support_tokens
       ostrel_control_plane_invocation ostrel_control_plane_local)

if(OSTREL_BUILD_TESTS)
  target_compile_definitions(control_plane_deployment_test PRIVATE STUB_HOST="$<TARGET_FILE:stub_host>")
  add_dependencies(control_plane_deployment_test stub_host)
endif()

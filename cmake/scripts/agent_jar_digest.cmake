# Copies the agent jar beside the executables and writes its SHA-256 into the core.
file(SHA256 ${JAR} digest)
get_filename_component(out_dir ${OUT_JAR} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
file(COPY_FILE ${JAR} ${OUT_JAR} ONLY_IF_DIFFERENT)
file(WRITE ${OUT_CPP}.tmp
     "// Generated from the shipped agent jar.\n#include <string_view>\nnamespace corvesta::launch {\nstd::string_view pinned_agent_jar_sha256() { return \"${digest}\"; }\n}\n")
file(COPY_FILE ${OUT_CPP}.tmp ${OUT_CPP} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_CPP}.tmp)

# The program's version and target triple: the one place both come from (read before project()).
set(GLIMMARY_VERSION "0.19.3")
set(GLIMMARY_TARGET_TRIPLE "x86_64-unknown-linux-gnu")

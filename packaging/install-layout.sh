# Sourced by the install checks: sets prefix, bindir, libdir, datarootdir, datadir, mandir,
# app_id, version and build_type from the install-layout.txt that packaging/CMakeLists.txt writes.
read_install_layout() {
    prefix="" bindir="" libdir="" datarootdir="" datadir="" mandir="" app_id="" version="" build_type=""
    while IFS='=' read -r key value; do
        case $key in
            prefix | bindir | libdir | datarootdir | datadir | mandir | app_id | version | build_type)
                printf -v "$key" '%s' "$value"
                ;;
        esac
    done <"$1"
}

# Sourced by the install checks: sets prefix, bindir, libdir, datarootdir, datadir, mandir,
# app_id and version from the install-layout.txt that packaging/CMakeLists.txt writes.
read_install_layout() {
    prefix="" bindir="" libdir="" datarootdir="" datadir="" mandir="" app_id="" version=""
    while IFS='=' read -r key value; do
        case $key in
            prefix | bindir | libdir | datarootdir | datadir | mandir | app_id | version)
                printf -v "$key" '%s' "$value"
                ;;
        esac
    done <"$1"
}

# The test suite in the guest: first what needs a kernel without the IPC
# router, then every test program with the router's module loaded.
status=0
./router_test --gtest_filter='NoRouterFamily.*' || status=1
insmod /qrtr.ko || exit 1
for t in ./*_test; do
    "$t" --gtest_filter='-NoRouterFamily.*' || status=1
done
exit $status

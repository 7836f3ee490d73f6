BOOT_TEXT = "QUORVALE BOOT OK"
TEST_PACKAGES = {}
def test_packages(build_dir):
    raise NotImplementedError

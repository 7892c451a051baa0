@echo off
setlocal
rem Imports again without doubling any score: the scores not yet in Velune go in, the rows that
rem an earlier import put in more often than Pelta recorded them go, and a backup of the database
rem is made first. The dialogs ask for the two paths as usual.
rem Runs the pelta2velune.exe beside this file, from this file's folder, whatever the folder is
rem called and on whatever drive (pushd also reaches a network folder). No code page is set: the
rem program writes to the console in UTF-16.
pushd "%~dp0"
"%~dp0pelta2velune.exe" --skip-existing --remove-duplicates --backup --wait-on-failure
set status=%ERRORLEVEL%
popd
exit /b %status%

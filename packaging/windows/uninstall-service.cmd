@echo off
rem Stops the service velmora in order (the panel is blanked) and removes it, with the rights the
rem install script gave its account. The folders, the configuration and the log stay. Run it as
rem administrator:
rem
rem   C:\ostrel\velmora\uninstall-service.cmd
setlocal
set "folder=%~dp0"
set "folder=%folder:~0,-1%"
set "ostrel=%~d0\ostrel"

sc query velmora >nul 2>&1
if errorlevel 1 (
    echo uninstall-service: there is no service velmora
    exit /b 1
)
rem Waits for the stop (net stop does, sc stop does not); a service already stopped is fine.
net stop velmora >nul 2>&1
rem While the service exists: its account's name means nothing once it is gone.
for %%f in ("%folder%" "%ostrel%\log" "%ostrel%\conf" "%ostrel%\zentavo") do (
    if exist "%%~f" icacls "%%~f" /remove "NT SERVICE\velmora" >nul
)
sc delete velmora >nul
if errorlevel 1 (
    echo uninstall-service: sc delete velmora failed: is this prompt run as administrator?
    exit /b 1
)
echo uninstall-service: the service velmora is removed
exit /b 0
